/*
 * Turns port records into text, as an aligned table or as a JSON object for one port. The table
 * takes two passes over its cells, since a column's width must be known before the first line is
 * written. Both forms let the usb and in_use flags decide whether the ids and the holder are
 * shown, and put "-" or null in their place otherwise.
 */
#include "port_table.h"

#include <stdio.h>

#include "stats_line.h"

namespace vcli {

namespace {

// A text for a cell: "-" for none, control characters as '?' (a
// descriptor's string is anything its maker wrote).
std::string cell(const char *text) {
    std::string out = text[0] != '\0' ? text : "-";
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

// The columns text takes on a terminal: one a UTF-8 character.
size_t columns(const std::string &text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: C3 A9 is one column,
    // from the C3.
    size_t n = 0;
    for (char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

std::string usb_ids(const vexo_port_info &p) {
    if (p.usb == 0) {
        return "-";
    }
    char ids[16];
    snprintf(ids, sizeof ids, "%04x:%04x", p.vendor_id, p.product_id);
    return ids;
}

std::string holder(const vexo_port_info &p) {
    if (p.in_use == 0) {
        return "-";
    }
    // In use with no pid to show is still told apart from a free port, whose cell is "-".
    if (p.holder_pid <= 0) {
        return "yes (process not visible)";
    }
    std::string out = std::to_string(p.holder_pid);
    return p.holder_name[0] != '\0' ? out + " (" + cell(p.holder_name) + ")" : out;
}

std::string text_or_null(const char *text) {
    return text[0] != '\0' ? json_string(text) : "null";
}

}  // namespace

std::string port_table(const std::vector<vexo_port_info> &ports) {
    std::vector<std::vector<std::string>> rows = {
        {"PATH", "DRIVER", "USB", "PRODUCT", "BY-ID", "IN-USE"}};
    for (const vexo_port_info &p : ports) {
        rows.push_back(
            {cell(p.path), cell(p.driver), usb_ids(p), cell(p.product), cell(p.by_id), holder(p)});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            width[i] = columns(row[i]) > width[i] ? columns(row[i]) : width[i];
        }
    }
    std::string out;
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            out += row[i];
            if (i + 1 < row.size()) {
                // The gap is two spaces beyond the widest cell: in a column of width 12, a cell of
                // 4 gets 10. The subtraction cannot wrap, as width[i] is the largest of its
                // column. The last column is not padded.
                out += std::string(width[i] - columns(row[i]) + 2, ' ');
            }
        }
        out += "\n";
    }
    return out;
}

std::string port_json(const vexo_port_info &p) {
    bool usb = p.usb != 0;
    // Two quotes, four hex digits and the NUL take 7 bytes. The buffer serves both ids, so the
    // first must be copied into out before the second is formatted.
    char id[8];
    std::string out = "{\"path\":" + json_string(p.path);
    out += ",\"driver\":" + text_or_null(p.driver);
    out += ",\"by_id\":" + text_or_null(p.by_id);
    out += ",\"by_path\":" + text_or_null(p.by_path);
    out += std::string(",\"usb\":") + (usb ? "true" : "false");
    snprintf(id, sizeof id, "\"%04x\"", p.vendor_id);
    out += ",\"vendor_id\":" + (usb ? std::string(id) : "null");
    snprintf(id, sizeof id, "\"%04x\"", p.product_id);
    out += ",\"product_id\":" + (usb ? std::string(id) : "null");
    // Interface 0 is a real number and is printed; only a negative one becomes null.
    out += ",\"interface\":" +
           (usb && p.usb_interface >= 0 ? std::to_string(p.usb_interface) : "null");
    out += ",\"serial\":" + text_or_null(p.serial);
    out += ",\"manufacturer\":" + text_or_null(p.manufacturer);
    out += ",\"product\":" + text_or_null(p.product);
    out += std::string(",\"in_use\":") + (p.in_use != 0 ? "true" : "false");
    out += ",\"holder_pid\":" +
           (p.in_use != 0 && p.holder_pid > 0 ? std::to_string(p.holder_pid) : "null");
    out += ",\"holder_name\":" + (p.in_use != 0 ? text_or_null(p.holder_name) : "null");
    return out + "}";
}

}  // namespace vcli
