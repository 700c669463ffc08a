/* A C program that uses liblog beside the library: the ANDROID_LOG_*
 * priorities for vexo_set_log_priority and a log line of its own, built
 * with the pkg-config file's liblog variables. */
#include <android/log.h>
#include <stdio.h>
#include <vexo_serial.h>

int main(void) {
    vexo_set_log_priority(ANDROID_LOG_WARN);
    int written = __android_log_write(ANDROID_LOG_INFO, "consumer", "liblog linked");
    printf("log priority set, liblog wrote %d\n", written);
    return written >= 0 ? 0 : 1;
}
