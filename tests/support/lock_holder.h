// Another process holding a device as one process of the library does:
// an exclusive advisory lock (flock) on it, taken by a forked child.
#ifndef VEXO_TEST_LOCK_HOLDER_H
#define VEXO_TEST_LOCK_HOLDER_H

#include <sys/types.h>

#include <string>

namespace vtest {

class LockHolder {
public:
    // Forks a child that opens path and locks it until this is destroyed.
    explicit LockHolder(const std::string &path);
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // The child has the lock.
    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }

    // Whether another process could take the lock on path now (it lets go
    // at once).
    static bool other_process_can_lock(const std::string &path);

private:
    pid_t pid_ = -1;
    bool locked_ = false;
    int release_ = -1;
};

}  // namespace vtest

#endif  // VEXO_TEST_LOCK_HOLDER_H
