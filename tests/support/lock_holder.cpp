#include "support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vtest {
namespace {

// In the child: opens path, locks it, and reports through ready (1 locked,
// 0 not). Only async-signal-safe calls: the parent is a threaded process.
void lock_and_report(const char *path, int ready) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    (void)!write(ready, &ok, 1);
}

}  // namespace

LockHolder::LockHolder(const std::string &path) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) {
        return;
    }
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Its own copy of the write end would keep the read below from
        // ever seeing the parent let go.
        close(release[1]);
        lock_and_report(path.c_str(), ready[1]);
        char done;
        (void)!read(release[0], &done, 1);
        _exit(0);
    }
    char ok = 0;
    locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
}

LockHolder::~LockHolder() {
    if (release_ >= 0) {
        close(release_);  // the child's read ends: it exits, and its lock goes
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
    }
}

bool LockHolder::other_process_can_lock(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        lock_and_report(path.c_str(), ready[1]);
        _exit(0);
    }
    char ok = 0;
    bool got = child > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    close(ready[1]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return got;
}

}  // namespace vtest
