/* The README's C example, compiled as C: the public header serves C callers.
 * Run against a port of `vexo-serial bus --station`: c_api_example DEVICE. */
#include <stdio.h>
#include <vexo_serial.h>

static int32_t on_frame(uint8_t *frame, int32_t len) {
    logOutHexString("got: ", frame, len);
    return 0;
}

static cmd_entry rows[] = {
    {0x55, 0xEF, 14, on_frame},
};

int main(int argc, char **argv) {
    uint8_t frame[14] = {0x55, [13] = 0xEF};
    uint8_t reply[14];
    int32_t n = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]); /* e.g. /dev/ttyS1 */
        return 2;
    }
    const char *device = argv[1];

    serial_set_cmd_table(rows, 1);
    if (!serial_open(device, NULL, 0, 115200)) {
        return 1;
    }
    serial_write(frame, sizeof frame);
    serial_close();

    cmd_entry *defaults = get_default_cmd_table(&n); /* before n is read */
    serial_set_cmd_table(defaults, n);
    uart_trx_create();
    if (serial_open(device, NULL, 0, 115200)) {
        int32_t r = uart_write_and_recv(frame, 14, reply, sizeof reply, 0, 500);
        printf("result %d\n", (int)r);
        serial_close();
    }
    uart_trx_destroy();

    vexo_port *a = vexo_port_open(device, NULL, 0, 115200); /* default table */
    if (a != NULL) {
        int32_t ra = vexo_port_transact(a, frame, 14, reply, sizeof reply, 0, 500);
        printf("port result %d\n", (int)ra);
        vexo_port_close(a);
    }
    printf("crc %08X\n", (unsigned)do_crc32(frame, sizeof frame));
    return 0;
}
