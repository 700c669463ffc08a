// Bus layer module state: the one transaction shared by the senders and
// the frame handlers on the reader thread.
#ifndef VEXO_BUS_INTERNAL_H
#define VEXO_BUS_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "vexo_serial.h"

#define TRX_IDLE 0
#define TRX_ECHO 1
#define TRX_REPLY_CALLBACK 2
#define TRX_REPLY_BUFFER 3

// Attempts of an echo-verified write, and how long each waits for the echo.
#define SYN_ATTEMPTS 5
#define SYN_ECHO_TIMEOUT_MS 200

// Created by uart_trx_create, destroyed by uart_trx_destroy. trx_lock
// guards trx_state, trx_buf, trx_buf_size and trx_echo_heard. A sender holds
// it from the end of its bus-free wait until it returns, released only in
// its timed waits; a handler holds it while it looks at the state. Lock
// order: table_lock, then trx_lock.
extern pthread_mutex_t trx_lock;
extern pthread_condattr_t trx_condattr;
// Clock CLOCK_MONOTONIC. Signalled by a handler that delivered an echo or
// ended a reply wait.
extern pthread_cond_t trx_cond;
extern uint8_t trx_state;
// Non-null only in TRX_ECHO and TRX_REPLY_BUFFER. Allocated and freed by
// the sender, filled by a handler in between.
extern uint8_t *trx_buf;
extern int32_t trx_buf_size;
// Set by a handler that copied a frame into the echo buffer, so the
// echo-verified write tells a delivered echo from a spurious wake-up.
extern bool trx_echo_heard;

// True while trx_lock, trx_condattr and trx_cond exist. Written under
// trx_send_lock by uart_trx_create / uart_trx_destroy; read by senders
// under trx_send_lock and by the handlers, which run only between the two.
extern std::atomic<bool> trx_ready;
// Statically initialised. Held by uart_write_and_recv for a whole
// transaction, bus-free wait included, so senders on several threads run
// one at a time; taken by uart_trx_create / uart_trx_destroy so the
// objects never change under a sender. Taken before trx_lock.
extern pthread_mutex_t trx_send_lock;

#define DEFAULT_CMD_TABLE_ROWS 4
extern cmd_entry default_cmd_table[DEFAULT_CMD_TABLE_ROWS];

// Wakes senders waiting for an echo or a reply so they see that the port
// is closing. Registered as the serial core's close hook.
void trx_wake_for_close(void);

// The deadline ms milliseconds after now (get_wait_time without the clock).
void trx_deadline_after(const struct timespec *now, int32_t ms, struct timespec *deadline);

#endif  // VEXO_BUS_INTERNAL_H
