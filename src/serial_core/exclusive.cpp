// Exclusive use of a device across processes: an advisory lock on the open
// device, and who holds it when another process does.
#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// A lock that cannot be had at all (no support, a policy) is said once.
std::atomic<bool> lock_unsupported_logged{false};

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
