// Direction control of an RS-485 transceiver: the table of backends, the
// open and close of the port's one, and what the transmit path does around
// each write with whichever is in use.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

const direction_ops *const BACKENDS[] = {&direction_sysfs, &direction_gpiochip, &direction_rs485,
                                         &direction_rts};

void pause_us(int32_t us) {
    if (us <= 0) {
        return;
    }
    struct timespec t = {us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

// dir as the port keeps it: the pin path copied ("" for none), the level 0
// without a backend, no delay below 0.
void direction_keep(serial_port *port, const port_direction *dir) {
    bool pinned = dir->kind != VEXO_DIRECTION_NONE;
    (void)snprintf(port->direction_pin, sizeof port->direction_pin, "%s",
                   dir->pin != nullptr ? dir->pin : "");
    port->direction.kind = dir->kind;
    port->direction.pin = port->direction_pin;
    port->direction.line = dir->line;
    port->direction.level = pinned ? dir->level : 0;
    port->direction.delay_before_us = dir->delay_before_us > 0 ? dir->delay_before_us : 0;
    port->direction.delay_after_us = dir->delay_after_us > 0 ? dir->delay_after_us : 0;
    port->direction.from_options = dir->from_options;
    port->direction.format = dir->format;
}

}  // namespace

const direction_ops *direction_backend(int32_t kind) {
    for (const direction_ops *ops : BACKENDS) {
        if (ops->kind == kind) {
            return ops;
        }
    }
    return nullptr;
}

bool direction_opens_after_line_config(int32_t kind) {
    const direction_ops *ops = direction_backend(kind);
    return ops != nullptr && ops->after_line_config;
}

int32_t direction_open(serial_port *port, const port_direction *dir) {
    direction_keep(port, dir);
    port->dir_ops = direction_backend(dir->kind);
    port->dir_data = nullptr;
    port->dir_failure_logged = false;
    // The backend opens with the caller's settings: its pin path whole.
    return port->dir_ops != nullptr ? port->dir_ops->open(port, dir) : 0;
}

void direction_close(serial_port *port) {
    if (port->dir_ops != nullptr) {
        port->dir_ops->close(port);
    }
    port->dir_ops = nullptr;
}

int32_t direction_descriptor(const serial_port *port) {
    return port->dir_ops != nullptr ? port->dir_ops->descriptor(port) : -1;
}

void *direction_data_new(serial_port *port, size_t size) {
    port->dir_data = calloc(1, size);
    if (port->dir_data == nullptr) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: direction control not opened: %s", port->open_path,
             strerror(ENOMEM));
    }
    return port->dir_data;
}

void direction_data_free(serial_port *port) {
    free(port->dir_data);
    port->dir_data = nullptr;
}

void direction_failed(serial_port *port, const char *what, int err) {
    if (!port->dir_failure_logged) {
        port->dir_failure_logged = true;
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: %s: %s (logged once)", port->open_path, what,
             strerror(err));
    }
}

bool direction_to_transmit(serial_port *port) {
    const direction_ops *ops = port->dir_ops;
    if (ops == nullptr) {
        return true;
    }
    if (ops->to_transmit(port) != 0) {
        return false;
    }
    // The kernel's RS-485 mode keeps its own delays.
    if (ops->kind != VEXO_DIRECTION_RS485) {
        pause_us(port->direction.delay_before_us);
    }
    return true;
}

void direction_to_receive(serial_port *port) {
    const direction_ops *ops = port->dir_ops;
    if (ops == nullptr) {
        return;
    }
    if (ops->kind != VEXO_DIRECTION_RS485) {
        pause_us(port->direction.delay_after_us);
    }
    ops->to_receive(port);
}
