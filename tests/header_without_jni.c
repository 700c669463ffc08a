/* The public header in a C program that has no Java: it compiles without
 * jni.h (no JDK include folders on the command line). */
#include <vexo_serial.h>

#ifdef VEXO_SERIAL_JNI_H
#error "the Java declarations came along although jni.h is not available"
#endif

int main(void) {
    uint8_t frame[14] = {0x55, [13] = 0xEF};
    vexo_port *port = vexo_port_open("/dev/ttyS1", NULL, 0, 115200);
    int32_t r = vexo_port_transact(port, frame, 14, NULL, 0, 0, 100);
    vexo_port_close(port);
    return r == 1 && do_crc32(frame, 14) != 0 ? 0 : 1;
}
