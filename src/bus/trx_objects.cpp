// Creation and destruction of the transaction lock and condition.
#include "bus/bus_internal.h"
#include "serial_core/serial_internal.h"
#include "util/log.h"

pthread_mutex_t trx_lock;
pthread_condattr_t trx_condattr;
pthread_cond_t trx_cond;
uint8_t trx_state = TRX_IDLE;
uint8_t *trx_buf = nullptr;
int32_t trx_buf_size = 0;
bool trx_echo_heard = false;
std::atomic<bool> trx_ready{false};
pthread_mutex_t trx_send_lock = PTHREAD_MUTEX_INITIALIZER;

extern "C" VEXO_API int32_t uart_trx_create(void) {
    // A sender inside a transaction holds trx_send_lock while it waits for
    // the reader to hand it a frame.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_create")) {
        return -1;
    }
    serial_close_hook.store(trx_wake_for_close);
    pthread_mutex_lock(&trx_send_lock);
    int32_t result = 0;
    // Already there (an open after an open): the objects may be in use by
    // the reader thread, so they are kept as they are.
    if (!trx_ready.load()) {
        bool ok = pthread_mutex_init(&trx_lock, nullptr) == 0;
        if (ok && pthread_condattr_init(&trx_condattr) != 0) {
            pthread_mutex_destroy(&trx_lock);
            ok = false;
        }
        if (ok && (pthread_condattr_setclock(&trx_condattr, CLOCK_MONOTONIC) != 0 ||
                   pthread_cond_init(&trx_cond, &trx_condattr) != 0)) {
            pthread_condattr_destroy(&trx_condattr);
            pthread_mutex_destroy(&trx_lock);
            ok = false;
        }
        if (ok) {
            trx_state = TRX_IDLE;
            trx_buf = nullptr;
            trx_buf_size = 0;
            trx_echo_heard = false;
            trx_ready.store(true);
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart transaction objects not created");
            result = -1;
        }
    }
    pthread_mutex_unlock(&trx_send_lock);
    return result;
}

extern "C" VEXO_API void uart_trx_destroy(void) {
    // The reader's handlers hold trx_lock while they run.
    if (serial_refuse_on_reader(BUS_TAG, "uart_trx_destroy")) {
        return;
    }
    // Waits for a sender still inside a transaction; serial_close has woken
    // it, so it leaves at once.
    pthread_mutex_lock(&trx_send_lock);
    if (trx_ready.load()) {
        trx_ready.store(false);
        pthread_cond_destroy(&trx_cond);
        pthread_condattr_destroy(&trx_condattr);
        pthread_mutex_destroy(&trx_lock);
    }
    pthread_mutex_unlock(&trx_send_lock);
}
