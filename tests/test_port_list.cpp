// vexo_list_ports against a machine of the test's own making: a sysfs tree,
// a /dev and udev's links in a scratch directory, laid out as Linux lays
// them out (relative links, the serial core's serial-base devices between a
// UART and its tty), with the real /proc for the locks.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "serial_core/serial_internal.h"
#include "support/lock_holder.h"
#include "support/log_capture.h"
#include "vexo_serial.h"

namespace {

// The end of a field: a size at least this covers it whole.
#define FIELD_END(field) (offsetof(vexo_port_info, field) + sizeof(vexo_port_info::field))

// A scratch directory with a machine's sys and dev in it, removed with them.
class FakeMachine {
public:
    FakeMachine() {
        char dir[] = "/tmp/vexo_ports_XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            root_ = dir;
        }
        sys_ = root_ + "/sys";
        dev_ = root_ + "/dev";
        make_dir("sys/class/tty");
        make_dir("sys/devices");
        make_dir("dev");
    }
    ~FakeMachine() {
        if (!root_.empty()) {
            (void)nftw(
                root_.c_str(),
                [](const char *path, const struct stat *, int, struct FTW *) {
                    return remove(path);
                },
                16, FTW_DEPTH | FTW_PHYS);
        }
    }
    FakeMachine(const FakeMachine &) = delete;
    FakeMachine &operator=(const FakeMachine &) = delete;

    bool ok() const { return !root_.empty(); }
    std::string at(const std::string &rel) const { return root_ + "/" + rel; }
    port_list_roots roots() const { return {sys_.c_str(), dev_.c_str(), "/proc"}; }

    // rel and every directory above it.
    void make_dir(const std::string &rel) {
        for (size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            (void)mkdir(at(rel.substr(0, slash)).c_str(), 0755);
        }
        (void)mkdir(at(rel).c_str(), 0755);
    }
    // A file holding text (an attribute: a line), its directory made.
    void file(const std::string &rel, const std::string &text) {
        make_dir(rel.substr(0, rel.rfind('/')));
        FILE *f = fopen(at(rel).c_str(), "we");
        ASSERT_NE(f, nullptr) << rel << ": " << strerror(errno);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // A link at rel to target (both under the root), relative as sysfs and
    // udev make theirs.
    void link(const std::string &rel, const std::string &target) {
        make_dir(rel.substr(0, rel.rfind('/')));
        std::string up;
        for (size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            up += "../";
        }
        ASSERT_EQ(symlink((up + target).c_str(), at(rel).c_str()), 0)
            << rel << ": " << strerror(errno);
    }

    // A device directory with its subsystem and driver links.
    void device(const std::string &dir, const std::string &bus, const std::string &driver) {
        make_dir("sys/bus/" + bus + "/drivers/" + driver);
        make_dir(dir);
        link(dir + "/subsystem", "sys/bus/" + bus);
        link(dir + "/driver", "sys/bus/" + bus + "/drivers/" + driver);
    }
    // A tty under device (a directory under sys/devices; "" for a virtual
    // one, with no device link), its class link and, with node, its /dev
    // node (a plain file: the listing only looks at it). type: the 8250
    // core's UART type attribute ("" for none).
    void tty(const std::string &name, const std::string &device, const std::string &type = "",
             bool node = true) {
        std::string dir = (device.empty() ? "sys/devices/virtual" : device) + "/tty/" + name;
        make_dir(dir);
        file(dir + "/dev", "4:64\n");
        if (!device.empty()) {
            link(dir + "/device", device);
        }
        if (!type.empty()) {
            file(dir + "/type", type + "\n");
        }
        link("sys/class/tty/" + name, dir);
        if (node) {
            file("dev/" + name, "");
        }
    }
    // The serial core's devices between a UART and its tty on newer
    // kernels: <uart>/<uart>:0 (ctrl) and <uart>:0/<uart>:0.0 (port); the
    // port's directory.
    std::string serial_base(const std::string &uart) {
        std::string name = uart.substr(uart.rfind('/') + 1);
        std::string ctrl = uart + "/" + name + ":0";
        std::string port = ctrl + "/" + name + ":0.0";
        device(ctrl, "serial-base", "ctrl");
        device(port, "serial-base", "port");
        return port;
    }

private:
    std::string root_;
    std::string sys_;
    std::string dev_;
};

const char *const USB_DEVICE = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const char *const BY_ID = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
// udev of systemd 252 and later makes two by-path links for a USB port.
const char *const BY_PATH = "pci-0000:00:14.0-usb-0:2:1.0-port0";
const char *const BY_PATH_V2 = "pci-0000:00:14.0-usbv2-0:2:1.0-port0";

// A machine with a USB adapter (ftdi_sio), a PL011 behind the serial core's
// devices, two UARTs of the 8250 platform driver and the placeholders it
// registers beside them, an 8250 without a node, and the terminals that are
// no serial ports.
void build_machine(FakeMachine &m) {
    std::string usb = USB_DEVICE;
    m.device(usb, "usb", "usb");
    m.file(usb + "/idVendor", "0403\n");
    m.file(usb + "/idProduct", "6001\n");
    m.file(usb + "/serial", "A50285BI\n");
    m.file(usb + "/manufacturer", "FTDI\n");
    m.file(usb + "/product", "FT232R USB UART\n");
    std::string interface = usb + "/1-2:1.0";
    m.device(interface, "usb", "ftdi_sio");
    m.file(interface + "/bInterfaceNumber", "00\n");
    m.device(interface + "/ttyUSB0", "usb-serial", "ftdi_sio");
    m.tty("ttyUSB0", interface + "/ttyUSB0");
    m.link(std::string("dev/serial/by-id/") + BY_ID, "dev/ttyUSB0");
    m.link(std::string("dev/serial/by-path/") + BY_PATH_V2, "dev/ttyUSB0");
    m.link(std::string("dev/serial/by-path/") + BY_PATH, "dev/ttyUSB0");

    std::string pl011 = "sys/devices/platform/9000000.pl011";
    m.device(pl011, "amba", "uart-pl011");
    m.tty("ttyAMA0", m.serial_base(pl011));

    // The 8250 platform driver: two UARTs (16550A: type 4) among
    // placeholders, one of them found by the serial core's devices.
    std::string platform = "sys/devices/platform/serial8250";
    m.device(platform, "platform", "serial8250");
    m.tty("ttyS0", platform, "4");
    m.tty("ttyS1", platform, "0");
    m.tty("ttyS2", platform, "4");
    m.tty("ttyS3", platform, "0", false);
    for (int i = 4; i < 12; i++) {
        m.tty("ttyS" + std::to_string(i), platform, "0");
    }
    std::string isa = "sys/devices/platform/serial8250/serial8250:0";
    m.device(isa, "serial-base", "ctrl");
    m.device(isa + "/serial8250:0.12", "serial-base", "port");
    m.tty("ttyS12", isa + "/serial8250:0.12", "4");
    // A UART whose node udev or init never made.
    m.tty("ttyS13", platform, "4", false);

    for (const char *name : {"tty", "tty0", "tty1", "console", "ptmx", "ttyprintk"}) {
        m.tty(name, "");
    }
}

std::vector<vexo_port_info> list(const FakeMachine &m, int32_t max, int32_t *count) {
    std::vector<vexo_port_info> out(static_cast<size_t>(max > 0 ? max : 1));
    out[0].size = sizeof(vexo_port_info);
    port_list_roots roots = m.roots();
    *count = port_list(&roots, out.data(), max);
    out.resize(*count > 0 && *count < max ? static_cast<size_t>(*count)
                                          : static_cast<size_t>(max > 0 ? max : 0));
    return out;
}

std::string own_command_name() {
    char name[64];
    serial_process_name("/proc", static_cast<long>(getpid()), name, sizeof name);
    return name;
}

class PortListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.ok());
        build_machine(machine);
    }
    FakeMachine machine;
};

// The ports and what is known of each, in the order of their names with
// numbers read as numbers; no placeholder, no port without a node, no
// terminal without a device.
TEST_F(PortListTest, ListsEachPortWithItsDriverLinksAndUsbDescriptor) {
    int32_t n = 0;
    std::vector<vexo_port_info> ports = list(machine, 16, &n);
    ASSERT_EQ(n, 5);
    std::vector<std::string> paths;
    for (const vexo_port_info &p : ports) {
        paths.push_back(p.path);
        EXPECT_EQ(p.size, sizeof(vexo_port_info));
        EXPECT_EQ(p.in_use, 0) << p.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{machine.at("dev/ttyAMA0"), machine.at("dev/ttyS0"),
                                               machine.at("dev/ttyS2"), machine.at("dev/ttyS12"),
                                               machine.at("dev/ttyUSB0")}));

    const vexo_port_info &usb = ports[4];
    EXPECT_STREQ(usb.driver, "ftdi_sio");
    EXPECT_EQ(usb.usb, 1);
    EXPECT_EQ(usb.vendor_id, 0x0403);
    EXPECT_EQ(usb.product_id, 0x6001);
    EXPECT_EQ(usb.usb_interface, 0);
    EXPECT_STREQ(usb.serial, "A50285BI");
    EXPECT_STREQ(usb.manufacturer, "FTDI");
    EXPECT_STREQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.by_id, machine.at(std::string("dev/serial/by-id/") + BY_ID));
    EXPECT_EQ(usb.by_path, machine.at(std::string("dev/serial/by-path/") + BY_PATH))
        << "the first of the two links in name order";

    // The drivers of the UARTs, past the serial core's own devices.
    const char *drivers[] = {"uart-pl011", "serial8250", "serial8250", "serial8250"};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(ports[i].path);
        EXPECT_STREQ(ports[i].driver, drivers[i]);
        EXPECT_EQ(ports[i].usb, 0);
        EXPECT_EQ(ports[i].vendor_id, 0);
        EXPECT_EQ(ports[i].product_id, 0);
        EXPECT_EQ(ports[i].usb_interface, -1);
        EXPECT_STREQ(ports[i].product, "");
        EXPECT_STREQ(ports[i].by_id, "");
        EXPECT_STREQ(ports[i].by_path, "");
    }
}

// A process that holds the device's exclusive lock is named, whichever
// name it opened the device by; a free device reads free again once the
// holder lets go.
TEST_F(PortListTest, NamesTheProcessHoldingTheExclusiveLock) {
    struct Case {
        const char *opened_as;
        size_t index;  // of the port in the list
    } cases[] = {
        {"dev/ttyUSB0", 4},
        {"dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 4},
        {"dev/ttyAMA0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opened_as);
        int32_t n = 0;
        {
            vtest::LockHolder holder(machine.at(c.opened_as));
            ASSERT_TRUE(holder.locked());
            std::vector<vexo_port_info> ports = list(machine, 16, &n);
            ASSERT_EQ(n, 5);
            for (size_t i = 0; i < ports.size(); i++) {
                SCOPED_TRACE(ports[i].path);
                if (i == c.index) {
                    EXPECT_EQ(ports[i].in_use, 1);
                    EXPECT_EQ(ports[i].holder_pid, holder.pid());
                    // A forked child: this program's name.
                    EXPECT_EQ(std::string(ports[i].holder_name), own_command_name());
                } else {
                    EXPECT_EQ(ports[i].in_use, 0);
                    EXPECT_EQ(ports[i].holder_pid, 0);
                    EXPECT_STREQ(ports[i].holder_name, "");
                }
            }
        }
        std::vector<vexo_port_info> ports = list(machine, 16, &n);
        ASSERT_EQ(n, 5);
        EXPECT_EQ(ports[c.index].in_use, 0) << "the holder has gone";
    }
}

// The calling process's own lock (its own open port) names itself; a
// shared lock blocks an open as well and counts as use.
TEST_F(PortListTest, OwnLockAndSharedLockCountAsUse) {
    for (int mode : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(mode == LOCK_EX ? "exclusive" : "shared");
        int fd = open(machine.at("dev/ttyS2").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, mode | LOCK_NB), 0);
        int32_t n = 0;
        std::vector<vexo_port_info> ports = list(machine, 16, &n);
        ASSERT_EQ(n, 5);
        EXPECT_EQ(ports[2].in_use, 1);
        EXPECT_EQ(ports[2].holder_pid, getpid());
        EXPECT_EQ(std::string(ports[2].holder_name), own_command_name());
        close(fd);
    }
}

// A caller's array of elements of its own size: each element at that
// stride, filled up to its size (at most the library's struct), its size
// field telling what was filled, nothing written beyond the elements.
TEST_F(PortListTest, ElementsOfTheCallersSizeAreFilledUpToIt) {
    const size_t sizes[] = {FIELD_END(path),          FIELD_END(driver),
                            FIELD_END(usb_interface), FIELD_END(product),
                            sizeof(vexo_port_info),   sizeof(vexo_port_info) + 64};
    int32_t n = 0;
    std::vector<vexo_port_info> full = list(machine, 16, &n);
    ASSERT_EQ(n, 5);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const int32_t max = 5;
        const size_t guard = 64;
        std::vector<unsigned char> bytes(max * size + guard, 0xA5);
        uint32_t first = static_cast<uint32_t>(size);
        memcpy(bytes.data(), &first, sizeof first);
        port_list_roots roots = machine.roots();
        ASSERT_EQ(port_list(&roots, reinterpret_cast<vexo_port_info *>(bytes.data()), max), 5);
        size_t filled = size < sizeof(vexo_port_info) ? size : sizeof(vexo_port_info);
        for (int32_t i = 0; i < max; i++) {
            const unsigned char *element = bytes.data() + i * size;
            vexo_port_info want = full[static_cast<size_t>(i)];
            want.size = static_cast<uint32_t>(filled);
            EXPECT_EQ(memcmp(element, &want, filled), 0) << "element " << i;
            for (size_t k = filled; k < size; k++) {
                ASSERT_EQ(element[k], 0xA5) << "element " << i << " byte " << k;
            }
        }
        for (size_t k = max * size; k < bytes.size(); k++) {
            ASSERT_EQ(bytes[k], 0xA5) << "byte " << k << " beyond the array";
        }
    }
}

// max below the count: the count all the same, the first max filled and
// nothing after them; with max 0 (out NULL or not) only the count.
TEST_F(PortListTest, MaxBelowTheCountFillsTheFirstMax) {
    for (int32_t max : {0, 1, 3}) {
        SCOPED_TRACE(max);
        std::vector<vexo_port_info> out(4);
        memset(out.data(), 0xA5, out.size() * sizeof out[0]);
        out[0].size = sizeof(vexo_port_info);
        port_list_roots roots = machine.roots();
        ASSERT_EQ(port_list(&roots, out.data(), max), 5);
        for (int32_t i = 0; i < max; i++) {
            EXPECT_EQ(out[static_cast<size_t>(i)].size, sizeof(vexo_port_info));
        }
        if (max > 0) {
            EXPECT_EQ(out[0].path, machine.at("dev/ttyAMA0"));
        }
        // The first element not filled (past its size field, the caller's).
        const unsigned char *after = reinterpret_cast<const unsigned char *>(&out[max]);
        for (size_t k = max > 0 ? 0 : sizeof out[0].size; k < sizeof(vexo_port_info); k++) {
            ASSERT_EQ(after[k], 0xA5) << "byte " << k << " of element " << max;
        }
        EXPECT_EQ(port_list(&roots, nullptr, 0), 5);
    }
}

TEST_F(PortListTest, BadArgumentsAndAnUnreadableSysfsGiveMinusOne) {
    port_list_roots roots = machine.roots();
    vexo_port_info one;
    memset(&one, 0, sizeof one);
    one.size = sizeof one;
    EXPECT_EQ(port_list(&roots, &one, -1), -1);
    EXPECT_EQ(port_list(&roots, nullptr, 1), -1);
    one.size = static_cast<uint32_t>(FIELD_END(path) - 1);
    EXPECT_EQ(port_list(&roots, &one, 1), -1);
    one.size = 0;
    EXPECT_EQ(port_list(&roots, &one, 1), -1);

    vtest::log_clear();
    std::string nowhere = machine.at("no_sys");
    port_list_roots missing = {nowhere.c_str(), roots.dev, roots.proc};
    one.size = sizeof one;
    EXPECT_EQ(port_list(&missing, &one, 1), -1);
    EXPECT_EQ(vtest::log_with_prefix("serial_core",
                                     "vexo_list_ports: cannot read " + nowhere + "/class/tty: ")
                  .size(),
              1u)
        << vtest::log_dump();
}

// Texts longer than their fields: a descriptor string cut at a character's
// boundary, a link too long for its field left out for the next one.
TEST_F(PortListTest, LongTextsAreCutAtACharacterAndLongLinksLeftOut) {
    std::string product;
    while (product.size() < 300) {
        product += "x\xC3\xA9\xE2\x82\xAC";  // x, e acute, euro sign
    }
    machine.file(std::string(USB_DEVICE) + "/product", product + "\n");
    std::string long_name = "usb-" + std::string(240, 'A');  // sorts before BY_ID
    machine.link("dev/serial/by-id/" + long_name, "dev/ttyUSB0");
    int32_t n = 0;
    std::vector<vexo_port_info> ports = list(machine, 16, &n);
    ASSERT_EQ(n, 5);
    std::string got = ports[4].product;
    EXPECT_LT(got.size(), sizeof ports[4].product);
    EXPECT_GE(got.size(), sizeof ports[4].product - 4);
    EXPECT_EQ(product.compare(0, got.size(), got), 0) << "a prefix of the descriptor's string";
    size_t next = got.size();
    EXPECT_TRUE(next < product.size() && (static_cast<unsigned char>(product[next]) & 0xC0) != 0x80)
        << "cut before a character's first byte";
    EXPECT_EQ(ports[4].by_id, machine.at(std::string("dev/serial/by-id/") + BY_ID));
}

// The exported function lists this machine's ports: the same count with
// and without room, each a node in /dev with a device in sysfs.
TEST(PortListMachine, ListsThisMachinesPorts) {
    int32_t count = vexo_list_ports(nullptr, 0);
    ASSERT_GE(count, 0);
    std::vector<vexo_port_info> ports(static_cast<size_t>(count) + 1);
    ports[0].size = sizeof(vexo_port_info);
    ASSERT_EQ(vexo_list_ports(ports.data(), count + 1), count);
    for (int32_t i = 0; i < count; i++) {
        const vexo_port_info &p = ports[static_cast<size_t>(i)];
        SCOPED_TRACE(p.path);
        ASSERT_EQ(std::string(p.path).rfind("/dev/", 0), 0u);
        std::string name = std::string(p.path).substr(5);
        struct stat st;
        EXPECT_EQ(stat(p.path, &st), 0);
        EXPECT_EQ(lstat(("/sys/class/tty/" + name + "/device").c_str(), &st), 0);
    }
}

}  // namespace
