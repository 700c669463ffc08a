// Exclusive use of a device across processes: an advisory lock on the open
// device, and who holds it when another process does.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// A lock that cannot be had at all (no support, a policy) is said once.
std::atomic<bool> lock_unsupported_logged{false};

// The pid that holds a FLOCK lock on the device of st, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"), or 0.
long lock_holder(const struct stat &st) {
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr) {
        return 0;
    }
    long holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, f) != nullptr) {
        char kind[16];
        long pid = 0;
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &maj, &min, &ino) == 5 &&
            strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == static_cast<unsigned long>(st.st_ino)) {
            holder = pid;
        }
    }
    (void)fclose(f);
    return holder;
}

// The command name of pid, from /proc (empty when it cannot be read).
void process_name(long pid, char *out, size_t size) {
    out[0] = '\0';
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return;
    }
    if (fgets(out, static_cast<int>(size), f) == nullptr) {
        out[0] = '\0';
    }
    (void)fclose(f);
    out[strcspn(out, "\n")] = '\0';
}

}  // namespace

bool serial_lock_device(int fd, const char *path) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    int err = errno;
    if (err != EWOULDBLOCK) {
        if (!lock_unsupported_logged.exchange(true)) {
            VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s: no exclusive lock (%s); opened without it",
                 path, strerror(err));
        }
        return true;
    }
    struct stat st;
    long holder = fstat(fd, &st) == 0 ? lock_holder(st) : 0;
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
    if (holder > 0) {
        char name[64];
        process_name(holder, name, sizeof name);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is in use by process %ld (%s)", path, holder,
             name[0] != '\0' ? name : "?");
    } else {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is in use by another process", path);
    }
    return false;
}
