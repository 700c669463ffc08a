// Who holds a device's advisory lock, from /proc/locks, and a process's
// command name: the library's exclusive open (exclusive.cpp) and its port
// listing (port_list.cpp) name the holder with them, and so does the
// vexo-serial tool, which builds this file in (it keeps no state and logs
// nothing, so it needs nothing else of the library).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "serial_core/serial_internal.h"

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
