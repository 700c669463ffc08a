// vexo_list_ports on a real kernel's sysfs, inside the arm64 virtual machine
// of scripts/vm.sh: its PL011 UART (ttyAMA0) and its USB adapter (QEMU's
// FTDI chip, ftdi_sio: ttyUSB0), and none of the placeholder ports the 8250
// driver registers on a board without one. Skipped where there is no such
// UART: not in the machine.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/lock_holder.h"
#include "vexo_serial.h"

namespace {

const char *const UART = "/dev/ttyAMA0";
const char *const USB = "/dev/ttyUSB0";

bool is_char_device(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

std::vector<vexo_port_info> list_ports() {
    std::vector<vexo_port_info> ports(64);
    ports[0].size = sizeof(vexo_port_info);
    int32_t n = vexo_list_ports(ports.data(), static_cast<int32_t>(ports.size()));
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 64);
    ports.resize(n > 0 && n <= 64 ? static_cast<size_t>(n) : 0);
    return ports;
}

const vexo_port_info *find(const std::vector<vexo_port_info> &ports, const char *path) {
    for (const vexo_port_info &p : ports) {
        if (strcmp(p.path, path) == 0) {
            return &p;
        }
    }
    return nullptr;
}

class VmListTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!is_char_device(UART)) {
            GTEST_SKIP() << "no " << UART << ": not in the virtual machine";
        }
        // The adapter is attached once the host's side connects.
        for (int i = 0; i < 1000 && !is_char_device(USB); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(is_char_device(USB)) << "the machine's USB adapter did not appear";
    }
};

TEST_F(VmListTest, ListsTheUartAndTheUsbAdapterWithTheirDrivers) {
    std::vector<vexo_port_info> ports = list_ports();
    const vexo_port_info *uart = find(ports, UART);
    ASSERT_NE(uart, nullptr);
    EXPECT_STREQ(uart->driver, "uart-pl011");
    EXPECT_EQ(uart->usb, 0);
    EXPECT_EQ(uart->in_use, 0);

    const vexo_port_info *usb = find(ports, USB);
    ASSERT_NE(usb, nullptr);
    EXPECT_STREQ(usb->driver, "ftdi_sio");
    EXPECT_EQ(usb->usb, 1);
    EXPECT_EQ(usb->vendor_id, 0x0403);
    EXPECT_EQ(usb->product_id, 0x6001);
    EXPECT_EQ(usb->usb_interface, 0);
    EXPECT_STRNE(usb->product, "");
    EXPECT_EQ(usb->in_use, 0);
    // No udev in the machine: no links.
    EXPECT_STREQ(usb->by_id, "");

    // The board has no 8250: the driver's placeholders stay out.
    for (const vexo_port_info &p : ports) {
        EXPECT_NE(std::string(p.path).rfind("/dev/ttyS", 0), 0u)
            << p.path << " (" << p.driver << ") is listed";
    }
    std::string names;
    for (const vexo_port_info &p : ports) {
        names += std::string(" ") + p.path + " (" + p.driver + ")";
    }
    struct stat st;
    printf("vm: ports listed:%s; the 8250 driver's ttyS0 %s\n", names.c_str(),
           lstat("/sys/class/tty/ttyS0", &st) == 0 ? "is there" : "is not there");
}

// The holder of a device, another process or this one.
TEST_F(VmListTest, NamesWhoHoldsEachDevice) {
    {
        vtest::LockHolder holder(UART);
        ASSERT_TRUE(holder.locked());
        std::vector<vexo_port_info> ports = list_ports();
        const vexo_port_info *uart = find(ports, UART);
        ASSERT_NE(uart, nullptr);
        EXPECT_EQ(uart->in_use, 1);
        EXPECT_EQ(uart->holder_pid, holder.pid());
        EXPECT_STREQ(uart->holder_name, "test_vm");
        const vexo_port_info *usb = find(ports, USB);
        ASSERT_NE(usb, nullptr);
        EXPECT_EQ(usb->in_use, 0);
    }
    vexo_port *port = vexo_port_open(USB, nullptr, 0, 115200);
    ASSERT_NE(port, nullptr);
    std::vector<vexo_port_info> ports = list_ports();
    vexo_port_close(port);
    const vexo_port_info *usb = find(ports, USB);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->in_use, 1);
    EXPECT_EQ(usb->holder_pid, getpid());
    const vexo_port_info *uart = find(ports, UART);
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->in_use, 0) << "free once the other process has let go";
}

}  // namespace
