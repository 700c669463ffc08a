// What vexo-serial list prints of the machine's serial ports
// (vexo_list_ports): a table for people, or one JSON object a line for
// scripts.
#ifndef VEXO_TOOLS_PORT_TABLE_H
#define VEXO_TOOLS_PORT_TABLE_H

#include <vexo_serial.h>

#include <string>
#include <vector>

namespace vcli {

// The ports as a table: a header line, then a line a port, columns PATH,
// DRIVER, USB (vendor:product), PRODUCT, BY-ID and IN-USE (pid and command
// name), "-" where there is nothing; control characters as '?'. Every line
// ends with a newline.
std::string port_table(const std::vector<vexo_port_info> &ports);

// One port as one JSON object, without a newline. The keys, always these
// in this order: path, driver, by_id, by_path, usb (true or false),
// vendor_id and product_id (four hex digits, "0403"), interface (number),
// serial, manufacturer, product, in_use (true or false), holder_pid
// (number), holder_name; null for a text the kernel gives none of, for the
// USB ones off USB, for the holder's of a free port (and for a holder that
// cannot be seen).
std::string port_json(const vexo_port_info &port);

}  // namespace vcli

#endif  // VEXO_TOOLS_PORT_TABLE_H
