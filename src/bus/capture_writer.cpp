// A capture's file: the bounded buffer the recording threads copy their
// records into, and the thread that writes it out. The buffer is a ring of
// bytes with one producer at a time (the capture's lock serializes
// them) and one consumer (the writer thread): each side moves only its own
// position, so neither ever waits for the other. The writer wakes every
// WRITE_PERIOD_MS, so a recording thread never signals anybody.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bus/bus_internal.h"
#include "util/log.h"
#include "util/monotonic.h"

size_t capture_buffer_bytes = size_t{512} * 1024;

namespace {

const int64_t WRITE_PERIOD_MS = 50;
// How long a capture's end waits for a file that takes nothing (a pipe
// nobody reads): the port's close must not hang on it.
const int64_t END_WAIT_MS = 1000;

}  // namespace

struct capture_file {
    int fd = -1;
    char path[256] = {};
    uint8_t *ring = nullptr;
    size_t size = 0;
    // Bytes ever put (the producers') and ever written out (the writer's);
    // the ring holds head - tail of them.
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> peak{0};
    // A write failed: the writer only discards from then on, and nothing
    // more is put.
    std::atomic<bool> failed{false};
    // The writer's wake-ups and its end (wake_lock).
    pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake{};
    bool ending = false;
    int64_t end_deadline_ns = 0;
    pthread_t writer{};
};

namespace {

void copy_in(capture_file *f, uint64_t at, const uint8_t *src, size_t n) {
    size_t off = static_cast<size_t>(at % f->size);
    size_t first = n < f->size - off ? n : f->size - off;
    memcpy(f->ring + off, src, first);
    if (first < n) {
        memcpy(f->ring, src + first, n - first);
    }
}

bool ending_now(capture_file *f, int64_t *deadline_ns) {
    pthread_mutex_lock(&f->wake_lock);
    bool ending = f->ending;
    *deadline_ns = f->end_deadline_ns;
    pthread_mutex_unlock(&f->wake_lock);
    return ending;
}

void fail(capture_file *f, int err) {
    if (!f->failed.exchange(true)) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "capture: writing %s failed: %s; recording stopped",
             f->path, strerror(err));
    }
}

// Writes out what the ring holds now. A file that takes nothing for a
// while (a pipe) is waited for, until the capture ends and then until its
// deadline.
void write_out(capture_file *f) {
    uint64_t t = f->tail.load(std::memory_order_relaxed);
    uint64_t h = f->head.load(std::memory_order_acquire);
    while (t < h) {
        if (f->failed.load()) {
            t = h;
            break;
        }
        size_t off = static_cast<size_t>(t % f->size);
        size_t n = static_cast<size_t>(h - t);
        struct iovec io[2];
        io[0].iov_base = f->ring + off;
        io[0].iov_len = n < f->size - off ? n : f->size - off;
        io[1].iov_base = f->ring;
        io[1].iov_len = n - io[0].iov_len;
        ssize_t done = writev(f->fd, io, io[1].iov_len > 0 ? 2 : 1);
        if (done > 0) {
            t += static_cast<uint64_t>(done);
            f->tail.store(t, std::memory_order_release);
            continue;
        }
        int err = done == 0 ? EIO : errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            fail(f, err);
            continue;
        }
        int64_t deadline_ns = 0;
        if (ending_now(f, &deadline_ns) && util_monotonic_ns() >= deadline_ns) {
            fail(f, ETIMEDOUT);
            continue;
        }
        struct pollfd p = {f->fd, POLLOUT, 0};
        (void)poll(&p, 1, static_cast<int>(WRITE_PERIOD_MS));
    }
    f->tail.store(t, std::memory_order_release);
}

void *writer_main(void *arg) {
    capture_file *f = static_cast<capture_file *>(arg);
    for (;;) {
        pthread_mutex_lock(&f->wake_lock);
        if (!f->ending) {
            struct timespec until;
            get_wait_time(&until, static_cast<int32_t>(WRITE_PERIOD_MS));
            pthread_cond_timedwait(&f->wake, &f->wake_lock, &until);
        }
        bool ending = f->ending;
        pthread_mutex_unlock(&f->wake_lock);
        // After its end was asked for, the producers are gone: this last
        // round writes out everything.
        write_out(f);
        if (ending) {
            return nullptr;
        }
    }
}

}  // namespace

capture_file *capture_file_open(const char *path) {
    // Non-blocking: a FIFO without a reader fails at once instead of
    // holding the caller (and the registry lock), and the writer never
    // sticks in a write to a pipe nobody reads.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        return nullptr;
    }
    capture_file *f = new capture_file();
    f->fd = fd;
    (void)snprintf(f->path, sizeof f->path, "%s", path);
    f->size = capture_buffer_bytes > 64 ? capture_buffer_bytes : 64;
    f->ring = static_cast<uint8_t *>(malloc(f->size));
    util_cond_init_monotonic(&f->wake);
    if (f->ring == nullptr || pthread_create(&f->writer, nullptr, writer_main, f) != 0) {
        int err = f->ring == nullptr ? ENOMEM : EAGAIN;
        free(f->ring);
        pthread_cond_destroy(&f->wake);
        close(fd);
        delete f;
        errno = err;
        return nullptr;
    }
    return f;
}

bool capture_file_put(capture_file *f, const uint8_t *a, size_t a_len, const uint8_t *b,
                      size_t b_len) {
    if (f->failed.load(std::memory_order_relaxed)) {
        return false;
    }
    uint64_t h = f->head.load(std::memory_order_relaxed);
    uint64_t used = h - f->tail.load(std::memory_order_acquire);
    size_t n = a_len + b_len;
    if (n > f->size - used) {
        return false;
    }
    copy_in(f, h, a, a_len);
    if (b_len > 0) {
        copy_in(f, h + a_len, b, b_len);
    }
    f->head.store(h + n, std::memory_order_release);
    if (used + n > f->peak.load(std::memory_order_relaxed)) {
        f->peak.store(used + n, std::memory_order_relaxed);
    }
    return true;
}

size_t capture_file_peak(const capture_file *f) {
    return static_cast<size_t>(f->peak.load());
}

bool capture_file_close(capture_file *f) {
    pthread_mutex_lock(&f->wake_lock);
    f->ending = true;
    f->end_deadline_ns = util_monotonic_ns() + END_WAIT_MS * 1000000;
    pthread_mutex_unlock(&f->wake_lock);
    pthread_cond_signal(&f->wake);
    pthread_join(f->writer, nullptr);
    bool whole = !f->failed.load();
    if (close(f->fd) != 0 && whole) {
        fail(f, errno);
        whole = false;
    }
    free(f->ring);
    pthread_cond_destroy(&f->wake);
    delete f;
    return whole;
}
