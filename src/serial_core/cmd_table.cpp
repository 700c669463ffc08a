// Installation and read-back of a port's command table.
#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// Exchange sort by ascending length. Its exact (unstable) order is part of
// the behaviour: the scanner tries rows in table order.
void sort_rows(cmd_entry *rows, int32_t count) {
    for (int32_t i = 0; i + 1 < count; i++) {
        for (int32_t j = i + 1; j < count; j++) {
            if (rows[i].length > rows[j].length) {
                cmd_entry tmp = rows[i];
                rows[i] = rows[j];
                rows[j] = tmp;
            }
        }
    }
}

}  // namespace

void port_set_cmd_table(serial_port *port, cmd_entry *entries, int32_t count) {
    pthread_mutex_lock(&port->table_lock);
    port->cmd_table.entries = entries;
    port->cmd_table.count = count;
    port->table_rows.store(entries != nullptr ? count : 0);
    if (entries != nullptr && count > 0) {
        sort_rows(entries, count);
    }
    pthread_mutex_unlock(&port->table_lock);
}
