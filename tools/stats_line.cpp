/*
 * Writes a port's counters as one line of key=value fields, and renders such a line again as text
 * or JSON. stats_render() works from the line alone: split_line() recovers the device and the
 * fields, and json_value() gives each field its JSON form. The writer and the parser must
 * therefore agree on the format: " seconds=" first after the device, one space before each field,
 * and "," and ":" inside frames_by_row.
 */
#include "stats_line.h"

#include <inttypes.h>
#include <stdio.h>

#include <utility>
#include <vector>

namespace vcli {

namespace {

// The leading space parts the field from what stands before it, and split_line() cuts there. The
// longest key used, uart_buffer_overrun, with a 20-digit value takes 41 characters, so text has
// room.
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
    // A negative time is written as 0, and so is a NaN, for which the comparison is false.
    snprintf(time, sizeof time, " seconds=%.6f", seconds > 0 ? seconds : 0.0);
    std::string line = "STATS " + device + time;
    add(&line, "bytes_in", s.bytes_in);
    add(&line, "bytes_out", s.bytes_out);
    add(&line, "frames", s.frames);
    line += " frames_by_row=";
    // A null table shows no rows and leaves the field's value empty; a long one is cut at
    // VEXO_STATS_ROWS.
    int shown = rows == nullptr ? 0 : count < VEXO_STATS_ROWS ? count : VEXO_STATS_ROWS;
    for (int i = 0; i < shown; i++) {
        // Head 55, tail EF and 12 frames give "55EF:12", with a comma before each row but the
        // first. No space may appear here, or split_line() would end the field early.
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
    add(&line, "failures", s.failures);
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
    // Without UART counters the five fields stay in the line as n/a, which json_value() makes
    // null, so an unknown count does not read as zero.
    bool uart = s.uart_counters != 0;
    add_uart(&line, "uart_frame", s.uart_frame_errors, uart);
    add_uart(&line, "uart_overrun", s.uart_overruns, uart);
    add_uart(&line, "uart_parity", s.uart_parity_errors, uart);
    add_uart(&line, "uart_break", s.uart_breaks, uart);
    add_uart(&line, "uart_buffer_overrun", s.uart_buffer_overruns, uart);
    return line;
}

namespace {

// The pieces of text between the separators sep.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // An empty piece between two separators is kept, but a separator at the very end adds none,
    // and empty text gives no pieces.
    while (pos < text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

// "a=b" or "a:b" as (a, b); false without the separator.
bool split_pair(const std::string &piece, char sep, std::pair<std::string, std::string> *out) {
    size_t at = piece.find(sep);
    if (at == std::string::npos) {
        return false;
    }
    *out = {piece.substr(0, at), piece.substr(at + 1)};
    return true;
}

// The device and the key=value fields of a line from stats_line. The
// device is any text (a path may hold spaces, '=' or " seconds=" itself);
// the fields after it are numbers and row names only, so the last
// " seconds=" is the one that ends the device.
void split_line(const std::string &line, std::string *device,
                std::vector<std::pair<std::string, std::string>> *fields) {
    const std::string prefix = "STATS ";
    size_t at = line.rfind(" seconds=");
    // An empty device leaves two spaces after STATS and at is 6, the prefix's length; with a
    // single space at is 5 and the device is still empty. Below that, device and fields are left
    // untouched.
    if (at == std::string::npos || at + 1 < prefix.size()) {
        return;
    }
    *device = at > prefix.size() ? line.substr(prefix.size(), at - prefix.size()) : "";
    std::pair<std::string, std::string> kv;
    // at + 1 steps over the space before "seconds", so the first piece is the seconds field
    // itself.
    for (const std::string &field : split(line.substr(at + 1), ' ')) {
        if (split_pair(field, '=', &kv)) {
            fields->push_back(kv);
        }
    }
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 for none
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8_length(const std::string &text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    // lo and hi bound the second byte only; later ones may be 80 to BF. After E0 it starts at A0
    // and after F0 at 90, which shuts out overlong forms; after ED it ends at 9F, before the
    // surrogates, and after F4 at 8F, the last below U+110000. C0 and C1 could only lead overlong
    // forms, so leads begin at C2.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; k++) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            return 0;
        }
    }
    return n;
}

}  // namespace

// text as a JSON string, valid whatever text holds (a device path is any
// bytes but NUL): quotes, backslashes and control characters escaped, and a
// byte that is not part of well-formed UTF-8 as the code point of its value
// (\u0080 to \u00ff).
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c >= 0x80 ? utf8_length(text, i) : 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || n == 0) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            // A stray byte came here with n at 0; without this the loop would stay on it forever.
            n = 1;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out + "\"";
}

namespace {

// Values other than n/a go out unquoted, which is valid JSON only because stats_line() writes
// plain numbers in these fields.
std::string json_value(const std::string &key, const std::string &value) {
    if (value == "n/a") {
        return "null";
    }
    if (key == "frames_by_row") {
        // "55EF:12,AADF:3" becomes {"55EF":12,"AADF":3}, and an empty value becomes {}. A size
        // above 1 means a row already follows the brace, so a comma is due.
        std::string out = "{";
        std::pair<std::string, std::string> row;
        for (const std::string &piece : split(value, ',')) {
            if (split_pair(piece, ':', &row)) {
                out += (out.size() > 1 ? "," : "") + json_string(row.first) + ":" + row.second;
            }
        }
        return out + "}";
    }
    return value;
}

}  // namespace

// object must be the text of a JSON object: its opening brace is dropped and the rest joined on
// after the type. "{}" has size 2 and is closed directly, since a comma there would have no member
// after it.
std::string json_typed(const char *type, const std::string &object) {
    std::string out = "{\"type\":" + json_string(type);
    if (object.size() > 2) {
        out += "," + object.substr(1);
    } else {
        out += "}";
    }
    return out;
}

// An unknown name returns false and leaves *out as it was.
bool parse_stats_format(const std::string &name, StatsFormat *out) {
    if (name == "line") {
        *out = StatsFormat::line;
    } else if (name == "text") {
        *out = StatsFormat::text;
    } else if (name == "json") {
        *out = StatsFormat::json;
    } else {
        return false;
    }
    return true;
}

std::string stats_render(const std::string &line, StatsFormat f) {
    if (f == StatsFormat::line) {
        return line;
    }
    std::string device;
    std::vector<std::pair<std::string, std::string>> fields;
    split_line(line, &device, &fields);
    std::string out;
    if (f == StatsFormat::text) {
        out = "STATS " + device;
        for (const auto &kv : fields) {
            char row[160];
            // The newline comes before each row, so the text ends without one. The longest key of
            // stats_line() has 19 characters, so a width of 20 keeps the values in one column.
            snprintf(row, sizeof row, "\n  %-20s %s", kv.first.c_str(), kv.second.c_str());
            out += row;
        }
        return out;
    }
    // The device is written even when empty, so each field after it can start with a comma.
    out = "{\"device\":" + json_string(device);
    for (const auto &kv : fields) {
        out += "," + json_string(kv.first) + ":" + json_value(kv.first, kv.second);
    }
    return out + "}";
}

}  // namespace vcli
