// The counter line of vexo-serial monitor --stats and send --stats: one
// port's vexo_stats as "STATS DEVICE key=value ...", the same keys in the
// same order on every line.
#ifndef VEXO_TOOLS_STATS_LINE_H
#define VEXO_TOOLS_STATS_LINE_H

#include <vexo_serial.h>

#include <string>

namespace vcli {

// The line for device's counters s, read seconds after they started
// counting, without a newline. rows, count: the port's command table in its
// sorted order (frames_by_row names each of them, at most VEXO_STATS_ROWS,
// by its head and tail).
std::string stats_line(const std::string &device, double seconds, const vexo_stats &s,
                       const cmd_entry *rows, int count);

// How --stats prints the counters: the one line above (line), the same as
// a block of "  key  value" lines under "STATS DEVICE" (text), or one JSON
// object a line (json: numbers as numbers, n/a as null, frames_by_row as an
// object by row).
enum class StatsFormat { line, text, json };
// false for a name that is none of "line", "text", "json".
bool parse_stats_format(const std::string &name, StatsFormat *out);
// line (from stats_line) in format f, without a final newline.
std::string stats_render(const std::string &line, StatsFormat f);

// object (a JSON object, "{...}") with "type":type as its first member: the
// objects of --json name what each line is ("frame", "stats", ...).
std::string json_typed(const char *type, const std::string &object);

// text as a JSON string, quotes included, valid whatever text holds:
// quotes, backslashes and control characters escaped, and a byte that is
// not part of well-formed UTF-8 as the code point of its value (\u0080 to
// \u00ff).
std::string json_string(const std::string &text);

}  // namespace vcli

// The form of the line, for the usage texts (a literal, so it joins them).
#define STATS_LINE_USAGE                                                          \
    "  STATS DEVICE seconds=S bytes_in=N bytes_out=N frames=N\n"                  \
    "        frames_by_row=HHTT:N,HHTT:N,..\n"                                    \
    "        discarded=N commands=N reply_frames=N transactions=N replies=N\n"    \
    "        timeouts=N failures=N echo_attempts=N echo_retries=N\n"              \
    "        echo_timeouts=N collisions=N write_failures=N busy_waits=N\n"        \
    "        busy_wait_ms=N busy_wait_max_ms=N busy_giveups=N hangups=N\n"        \
    "        uart_frame=N uart_overrun=N uart_parity=N uart_break=N\n"            \
    "        uart_buffer_overrun=N\n"                                             \
    "\n"                                                                          \
    "  one line, fields apart by single spaces, always these keys in this\n"      \
    "  order. seconds: when the line was taken, since the monitor started\n"      \
    "  (send: since the port opened), with microseconds; the counters count\n"    \
    "  from the port's open (vexo_stats in vexo_serial.h says what each\n"        \
    "  one counts); frames_by_row: frames of each row of the command table in\n"  \
    "  its sorted order, each named by its head and tail byte (AADF:3 is the\n"   \
    "  row of head AA and tail DF); the uart_ fields read n/a where the driver\n" \
    "  keeps no error counts (a pty, most USB adapters).\n"

#endif  // VEXO_TOOLS_STATS_LINE_H
