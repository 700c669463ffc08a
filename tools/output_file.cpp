/*
 * Keeps a file open from open() until write() puts the whole text in. The descriptor and created_
 * are the state between calls: discard(), which the destructor and a new open() also run, closes
 * an unwritten file and unlinks it only when open() made it. A finished write() clears both, so a
 * later discard() does nothing.
 */
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace vcli {

namespace {

std::string failure(const std::string &path, int err) {
    return "cannot write " + path + ": " + strerror(err);
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string &path, std::string *error) {
    discard();
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    created_ = true;
    // O_EXCL lets this call succeed only by creating the file, which is how created_ learns
    // whether discard() may unlink it. On EEXIST the plain open below has no O_TRUNC, so the old
    // content stays.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        created_ = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        *error = failure(path, errno);
        created_ = false;
        return false;
    }
    path_ = path;
    fd_ = fd;
    return true;
}

bool OutputFile::write(const std::string &text, std::string *error) {
    if (fd_ < 0) {
        *error = "cannot write " + path_ + ": not open";
        return false;
    }
    // A regular file is emptied first; a pipe or a device just takes the
    // text.
    if (ftruncate(fd_, 0) != 0 && errno != EINVAL) {
        *error = failure(path_, errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = failure(path_, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fd_ is cleared before close(), so discard() cannot close the same number a second time, even
    // after an error.
    int fd = fd_;
    fd_ = -1;
    created_ = false;
    if (close(fd) != 0) {
        *error = failure(path_, errno);
        return false;
    }
    return true;
}

void OutputFile::discard() {
    if (fd_ < 0) {
        return;
    }
    close(fd_);
    fd_ = -1;
    if (created_) {
        unlink(path_.c_str());
        created_ = false;
    }
}

}  // namespace vcli
