/*
 * Copies the text in one left-to-right pass, choosing by the byte at i. ASCII is escaped, replaced
 * or copied, while a higher byte must start a complete, valid UTF-8 sequence to be copied whole. A
 * bad byte becomes one U+FFFD and the scan goes on after it.
 */
#include "xml_text.h"

#include <stdint.h>

namespace vcli {

std::string xml_text(const std::string &text) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                default:
                    // XML 1.0 allows tab, newline and carriage return only.
                    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                        out += REPLACEMENT;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then its
        // continuation bytes, then the code point's range.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
        // The 0xF4 limit matters because the 0x07 mask drops a bit: F9 80 80 80 would otherwise
        // pass as 0x40000. The size test keeps text[i + k] in bounds.
        bool ok = len != 0 && c <= 0xF4 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; k++) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3Fu);
        }
        // Smallest code point per length, to refuse overlong forms: C0 80 decodes to 0, below
        // 0x80.
        static const uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= LEAST[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += REPLACEMENT;
            // Skips one byte, not len, so valid text after a broken sequence survives: E2 82 41
            // gives two replacements, then A.
            i++;
        }
    }
    return out;
}

}  // namespace vcli
