#include "stats_line.h"

#include <inttypes.h>
#include <stdio.h>

namespace vcli {

namespace {

void add(std::string *line, const char *key, uint64_t value) {
    char text[64];
    snprintf(text, sizeof text, " %s=%" PRIu64, key, value);
    *line += text;
}

void add_uart(std::string *line, const char *key, uint64_t value, bool available) {
    if (available) {
        add(line, key, value);
    } else {
        *line += std::string(" ") + key + "=n/a";
    }
}

}  // namespace

std::string stats_line(const std::string &device, double seconds, const vexo_stats &s,
                       const cmd_entry *rows, int count) {
    char time[48];
    snprintf(time, sizeof time, " seconds=%.6f", seconds > 0 ? seconds : 0.0);
    std::string line = "STATS " + device + time;
    add(&line, "bytes_in", s.bytes_in);
    add(&line, "bytes_out", s.bytes_out);
    add(&line, "frames", s.frames);
    line += " frames_by_row=";
    int shown = rows == nullptr ? 0 : count < VEXO_STATS_ROWS ? count : VEXO_STATS_ROWS;
    for (int i = 0; i < shown; i++) {
        char n[40];
        snprintf(n, sizeof n, "%s%02X%02X:%" PRIu64, i > 0 ? "," : "", rows[i].head, rows[i].tail,
                 s.frames_by_row[i]);
        line += n;
    }
    add(&line, "discarded", s.discarded);
    add(&line, "commands", s.commands);
    add(&line, "reply_frames", s.reply_frames);
    add(&line, "transactions", s.transactions);
    add(&line, "replies", s.replies);
    add(&line, "timeouts", s.timeouts);
    add(&line, "echo_attempts", s.echo_attempts);
    add(&line, "echo_retries", s.echo_retries);
    add(&line, "echo_timeouts", s.echo_timeouts);
    add(&line, "collisions", s.collisions);
    add(&line, "write_failures", s.write_failures);
    add(&line, "busy_waits", s.busy_waits);
    add(&line, "busy_wait_ms", s.busy_wait_ms);
    add(&line, "busy_wait_max_ms", s.busy_wait_max_ms);
    add(&line, "busy_giveups", s.busy_giveups);
    add(&line, "hangups", s.hangups);
    bool uart = s.uart_counters != 0;
    add_uart(&line, "uart_frame", s.uart_frame_errors, uart);
    add_uart(&line, "uart_overrun", s.uart_overruns, uart);
    add_uart(&line, "uart_parity", s.uart_parity_errors, uart);
    add_uart(&line, "uart_break", s.uart_breaks, uart);
    add_uart(&line, "uart_buffer_overrun", s.uart_buffer_overruns, uart);
    return line;
}

}  // namespace vcli
