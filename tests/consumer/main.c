/* A C program built against the installed library (pkg-config or CMake's
 * find_package): the header, the link and the run. */
#include <stdio.h>
#include <vexo_serial.h>

int main(void) {
    static const uint8_t check[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    uint32_t crc = do_crc32(check, sizeof check);
    /* No device here: a port that cannot be opened is a clear NULL. */
    vexo_port *port = vexo_port_open("/nonexistent/tty", NULL, 0, 115200);
    printf("crc %08X port %s\n", (unsigned)crc, port == NULL ? "none" : "open");
    return crc == 0xE3069283u && port == NULL ? 0 : 1;
}
