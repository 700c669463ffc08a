// serial_open's clean-up when the line cannot be configured or the reader
// thread cannot be started.
#include <dirent.h>

#include <set>
#include <string>

#include "serial_core/serial_internal.h"
#include "support/pin_file.h"
#include "support/serial_fixture.h"
#include "support/syscall_faults.h"

namespace {

using vtest::SerialTest;

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    int own = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.' && std::stoi(e->d_name) != own) {
            fds.insert(std::stoi(e->d_name));
        }
    }
    closedir(dir);
    return fds;
}

struct FaultCase {
    const char *name;
    std::atomic<int> *fault;
    const char *message;
};

TEST_F(SerialTest, LateFailuresCloseThePinAndTheDeviceAndResetTheState) {
    const FaultCase cases[] = {
        {"tcsetattr", &vtest::fail_tcsetattr, "tcsetattr() failed"},
        {"pthread_create", &vtest::fail_pthread_create, "Can't create the uart read thread!"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        vtest::PinFile pin;
        vtest::log_clear();
        std::set<int> before = open_descriptors();
        c.fault->store(1);
        EXPECT_EQ(open_port(pin.path().c_str(), 0), 0);
        c.fault->store(0);
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR, c.message), 1)
            << vtest::log_dump();
        EXPECT_EQ(vtest::log_count("serial_core", 0, "create read data thread success"), 0);
        EXPECT_EQ(serial_fd, -1);
        EXPECT_EQ(rs485_fd, -1);
        EXPECT_EQ(rs485_level, 0);
        EXPECT_EQ(get_bus_status(), 1);
        EXPECT_EQ(thread_running.load(), 0);
        EXPECT_EQ(open_descriptors(), before) << "device and pin file closed again";
        EXPECT_EQ(pin.levels(), "0");

        // A close after the failed open finds no thread, and a real open works.
        vtest::log_clear();
        serial_close();
        EXPECT_EQ(vtest::log_count("serial_core", ANDROID_LOG_ERROR,
                                   "serial thread: pthread_join failed"),
                  1);
        EXPECT_EQ(open_port(), 1);
        serial_close();
    }
}

}  // namespace
