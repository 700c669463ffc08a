// The link-time wrap of ioctl (-Wl,--wrap=ioctl) for the tests that play
// the drivers a pty lacks: the one variadic argument is taken here, and the
// test's played_ioctl answers, or hands the call on to the real ioctl.
// Included by one file of a test executable.
#ifndef VEXO_TEST_IOCTL_WRAP_H
#define VEXO_TEST_IOCTL_WRAP_H

#include <stdarg.h>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

// The test's drivers: what they answer, or __real_ioctl(fd, request, arg).
int played_ioctl(int fd, unsigned long request, void *arg);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    return played_ioctl(fd, request, arg);
}

#endif  // VEXO_TEST_IOCTL_WRAP_H
