// Test-only looks into the library's state: the default port's reader,
// descriptors, table and transaction, for tests and benchmarks that check
// what no public call shows.
#ifndef VEXO_TEST_PORT_ACCESS_H
#define VEXO_TEST_PORT_ACCESS_H

#include <pthread.h>
#include <stdint.h>

#include "bus/bus_internal.h"

namespace port_access {

inline bus_port &bus() {
    return *bus_default_port();
}

inline serial_port &core() {
    return bus_default_port()->core;
}

// The default port's descriptors (-1: not open; any other value, 0
// included, an open descriptor).
inline int32_t serial_fd() {
    return core().serial_fd;
}
// The descriptor its direction control holds besides the port's (the sysfs
// pin's value file, the GPIO line's request); -1 for none.
inline int32_t rs485_fd() {
    return direction_descriptor(&core());
}
// A direction control is held: its backend, or state of one.
inline bool direction_held() {
    return core().dir_ops != nullptr || core().dir_data != nullptr;
}
// The reader's eventfd, -1 while no reader runs.
inline int32_t wake_fd() {
    const reader_session *s = core().session;
    return s != nullptr ? s->wake_fd : -1;
}

// 1 while a reader runs for the open (also after a hang-up, until close).
inline int thread_running() {
    return port_reader_running(&core()) ? 1 : 0;
}
// 1 once the reader has scanned what was waiting at open, until close.
inline int reader_ready() {
    return port_reader_ready(&core()) ? 1 : 0;
}
// The reader thread; meaningful while one runs.
inline pthread_t read_thread() {
    const reader_session *s = core().session;
    return s != nullptr ? s->thread : pthread_t{};
}

inline cmd_table_t *cmd_table() {
    return &core().cmd_table;
}
inline pthread_mutex_t *table_lock() {
    return &core().table_lock;
}

// The transaction, under the state lock.
inline pthread_mutex_t *trx_lock() {
    return &core().state_lock;
}
inline ::trx_state &trx_state() {
    return bus().trx.state;
}
inline uint8_t *&trx_buf() {
    return bus().trx.buf;
}
inline int32_t &trx_buf_size() {
    return bus().trx.buf_size;
}
inline bool &trx_echo_heard() {
    return bus().trx.echo_heard;
}
inline bool trx_ready() {
    return bus().trx.ready.load();
}

}  // namespace port_access

#endif  // VEXO_TEST_PORT_ACCESS_H
