/*
 * Reads the process's open descriptors from the entry names in /proc/self/fd.
 */
#include "support/descriptors.h"

#include <dirent.h>

#include <string>

namespace vtest {

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    // The scan's own descriptor shows up in the listing and must not be counted.
    int own = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            int fd = std::stoi(e->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    closedir(dir);
    return fds;
}

}  // namespace vtest
