// vexo-serial list: the machine's ports as the tool prints them (run as a
// child, on whatever ports this machine has), and the table and JSON lines
// it makes of a port (in process, of ports made up to hold every kind of
// text).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "port_table.h"
#include "tool/tool_harness.h"
#include "vexo_serial.h"

namespace vtool {
namespace {

const std::vector<std::string> PORT_KEYS = {
    "path",      "driver", "by_id",        "by_path", "usb",    "vendor_id",  "product_id",
    "interface", "serial", "manufacturer", "product", "in_use", "holder_pid", "holder_name"};

// Whatever ports this machine has: one object a line with the keys in
// their order, each a tty with a device in sysfs; the table lists the same
// paths in the same order. No ports: exit 0 all the same, and stderr says
// so.
TEST(ToolList, ListsThisMachinesPortsAsTableAndJson) {
    Result json = run({"list", "--json"});
    ASSERT_EQ(json.code, 0) << json.describe;
    Result table = run({"list"});
    ASSERT_EQ(table.code, 0) << table.describe;
    std::vector<std::string> objects = lines_of(json.out);
    std::vector<std::string> rows = lines_of(table.out);
    if (objects.empty()) {
        EXPECT_TRUE(contains(json.err, "vexo-serial list: no serial ports found")) << json.describe;
        EXPECT_TRUE(contains(table.err, "no serial ports found")) << table.describe;
        EXPECT_EQ(table.out, "");
        return;
    }
    ASSERT_EQ(rows.size(), objects.size() + 1) << table.describe;
    EXPECT_EQ(rows[0].rfind("PATH  ", 0), 0u) << rows[0];
    for (size_t i = 0; i < objects.size(); i++) {
        SCOPED_TRACE(objects[i]);
        JsonMembers members;
        std::string error;
        ASSERT_TRUE(parse_json_object(objects[i], &members, &error)) << error;
        std::vector<std::string> keys;
        for (const auto &m : members) {
            keys.push_back(m.first);
        }
        EXPECT_EQ(keys, PORT_KEYS);
        std::string path = member(members, "path");
        ASSERT_EQ(path.rfind("/dev/", 0), 0u);
        struct stat st;
        EXPECT_EQ(lstat(("/sys/class/tty/" + path.substr(5) + "/device").c_str(), &st), 0)
            << "a tty with a device";
        EXPECT_EQ(rows[i + 1].substr(0, rows[i + 1].find(' ')), path) << "the table's row";
        if (member(members, "usb") == "false") {
            EXPECT_EQ(member(members, "vendor_id"), "null");
        }
        if (member(members, "in_use") == "false") {
            EXPECT_EQ(member(members, "holder_pid"), "null");
        }
    }
}

TEST(ToolList, HelpAndUsageErrors) {
    Result help = run({"list", "--help"});
    EXPECT_EQ(help.code, 0) << help.describe;
    EXPECT_EQ(help.out.rfind("Usage: vexo-serial list ", 0), 0u) << help.describe;
    struct Case {
        Argv args;
        const char *message;
    } cases[] = {
        {{"list", "/dev/ttyS0"}, "not expected: /dev/ttyS0"},
        {{"list", "--all"}, "not expected: --all"},
        {{"list", "--json=yes"}, "--json takes no value"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
        EXPECT_EQ(r.out, "") << r.describe;
    }
}

vexo_port_info port(const char *path) {
    vexo_port_info p;
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.usb_interface = -1;
    snprintf(p.path, sizeof p.path, "%s", path);
    return p;
}

// A USB adapter whose descriptor holds every kind of text, in use by a
// process; a UART with nothing but its driver; a port in use by a process
// that cannot be seen.
std::vector<vexo_port_info> made_up_ports() {
    vexo_port_info usb = port("/dev/ttyUSB0");
    snprintf(usb.driver, sizeof usb.driver, "ftdi_sio");
    snprintf(usb.by_id, sizeof usb.by_id, "/dev/serial/by-id/usb-FTDI_x-if00-port0");
    snprintf(usb.by_path, sizeof usb.by_path, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
    usb.usb = 1;
    usb.vendor_id = 0x0403;
    usb.product_id = 0xABCD;
    usb.usb_interface = 2;
    snprintf(usb.serial, sizeof usb.serial, "A5\"0\\2\n8\t5");
    snprintf(usb.manufacturer, sizeof usb.manufacturer, "F\x01T\x7F\xC3\xA9\xE2\x82\xAC");
    snprintf(usb.product, sizeof usb.product, "bad \xFF\xC3 utf-8");
    usb.in_use = 1;
    usb.holder_pid = 4321;
    snprintf(usb.holder_name, sizeof usb.holder_name, "my \"app\"");
    vexo_port_info uart = port("/dev/ttyAMA0");
    snprintf(uart.driver, sizeof uart.driver, "uart-pl011");
    vexo_port_info hidden = port("/dev/ttyS1");
    hidden.in_use = 1;
    return {usb, uart, hidden};
}

// Each port as one JSON object that decodes to what the port holds: every
// text escaped, nothing the kernel gave none of invented.
TEST(ToolList, JsonLinesDecodeToThePortsTexts) {
    std::vector<vexo_port_info> ports = made_up_ports();
    std::vector<std::vector<std::string>> want = {
        {"/dev/ttyUSB0", "ftdi_sio", "/dev/serial/by-id/usb-FTDI_x-if00-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", "true", "0403", "abcd", "2",
         "A5\"0\\2\n8\t5", "F\x01T\x7F\xC3\xA9\xE2\x82\xAC",
         // A byte that is no UTF-8 stands for the code point of its value.
         "bad \xC3\xBF\xC3\x83 utf-8", "true", "4321", "my \"app\""},
        {"/dev/ttyAMA0", "uart-pl011", "null", "null", "false", "null", "null", "null", "null",
         "null", "null", "false", "null", "null"},
        {"/dev/ttyS1", "null", "null", "null", "false", "null", "null", "null", "null", "null",
         "null", "true", "null", "null"},
    };
    for (size_t i = 0; i < ports.size(); i++) {
        std::string line = vcli::port_json(ports[i]);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
        JsonMembers members;
        std::string error;
        ASSERT_TRUE(parse_json_object(line, &members, &error)) << error;
        std::vector<std::string> keys;
        std::vector<std::string> values;
        for (const auto &m : members) {
            keys.push_back(m.first);
            values.push_back(m.second);
        }
        EXPECT_EQ(keys, PORT_KEYS);
        EXPECT_EQ(values, want[i]);
    }
}

// The table: a header and a line a port, each column starting where its
// header does, "-" for nothing, control characters shown as '?'.
TEST(ToolList, TableColumnsLineUp) {
    std::vector<vexo_port_info> ports = made_up_ports();
    std::vector<std::string> rows = lines_of(vcli::port_table(ports));
    ASSERT_EQ(rows.size(), 4u);
    const char *headers[] = {"PATH", "DRIVER", "USB", "PRODUCT", "BY-ID", "IN-USE"};
    std::vector<size_t> starts;
    for (const char *h : headers) {
        size_t at = rows[0].find(h);
        ASSERT_NE(at, std::string::npos) << h;
        starts.push_back(at);
    }
    std::vector<std::vector<std::string>> want = {
        {"/dev/ttyUSB0", "ftdi_sio", "0403:abcd", "bad \xFF\xC3 utf-8",
         "/dev/serial/by-id/usb-FTDI_x-if00-port0", "4321 (my \"app\")"},
        {"/dev/ttyAMA0", "uart-pl011", "-", "-", "-", "-"},
        {"/dev/ttyS1", "-", "-", "-", "-", "yes (process not visible)"},
    };
    for (size_t r = 0; r < want.size(); r++) {
        const std::string &row = rows[r + 1];
        SCOPED_TRACE(row);
        for (size_t c = 0; c < starts.size(); c++) {
            size_t end = c + 1 < starts.size() ? starts[c + 1] : row.size();
            ASSERT_LE(end, row.size());
            std::string text = row.substr(starts[c], end - starts[c]);
            text.erase(text.find_last_not_of(' ') + 1);
            EXPECT_EQ(text, want[r][c]) << headers[c];
        }
    }
    vexo_port_info odd = port("/dev/ttyUSB1");
    odd.usb = 1;
    snprintf(odd.product, sizeof odd.product, "two\nlines\x1B[31m");
    std::vector<std::string> lines = lines_of(vcli::port_table({odd}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(contains(lines[1], "two?lines?[31m")) << lines[1];
}

}  // namespace
}  // namespace vtool
