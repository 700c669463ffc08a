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

}  // namespace

bool serial_flock_holder(const char *locks, const struct stat &st, long *pid) {
    FILE *f = fopen(locks, "re");
    if (f == nullptr) {
        return false;
    }
    bool found = false;
    char line[256];
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        char kind[16];
        long holder = 0;
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &holder, &maj, &min, &ino) == 5 &&
            strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == static_cast<unsigned long>(st.st_ino)) {
            found = true;
            *pid = holder;
        }
    }
    (void)fclose(f);
    return found;
}

void serial_process_name(const char *proc, long pid, char *out, size_t size) {
    out[0] = '\0';
    char path[320];
    (void)snprintf(path, sizeof path, "%s/%ld/comm", proc, pid);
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
    long holder = 0;
    if (fstat(fd, &st) != 0 || !serial_flock_holder("/proc/locks", st, &holder)) {
        holder = 0;
    }
    VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "Cannot open port");
    if (holder > 0) {
        char name[64];
        serial_process_name("/proc", holder, name, sizeof name);
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is in use by process %ld (%s)", path, holder,
             name[0] != '\0' ? name : "?");
    } else {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "%s is in use by another process", path);
    }
    return false;
}
