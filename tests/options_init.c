/* VEXO_PORT_OPTIONS_INIT in C: compiled with -Wall -Wextra -Werror
 * -pedantic (no field left unnamed that -Wmissing-field-initializers would
 * count), for an automatic and a static object; run, it checks the size is
 * set and every field 0. The same file is compiled as C++ (options_init.cpp
 * includes it). */
#include <stddef.h>
#include <vexo_serial.h>

static vexo_port_options kept = VEXO_PORT_OPTIONS_INIT;

static int empty_but_size(const vexo_port_options *o) {
    return o->size == sizeof(vexo_port_options) && o->baud == 0 && o->direction == 0 &&
           o->pin == NULL && o->line == 0 && o->level == 0 && o->delay_before_us == 0 &&
           o->delay_after_us == 0 && o->table == NULL && o->table_rows == 0;
}

int main(void) {
    vexo_port_options o = VEXO_PORT_OPTIONS_INIT;
    int ok = empty_but_size(&o) && empty_but_size(&kept);
    o.baud = 115200;
    o.direction = VEXO_DIRECTION_RS485;
    return ok && o.size == sizeof o ? 0 : 1;
}
