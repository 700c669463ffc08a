// The XML escaper of the tool's timeline picture and the benchmarks'
// latency picture (tools/xml_text.h): what it keeps, escapes and replaces.
#include <gtest/gtest.h>

#include <string>

#include "xml_text.h"

namespace {

// Compares vcli::xml_text byte for byte with a table of expected strings, each case named so that
// a failure shows which rule broke. The constant is U+FFFD, the replacement character, in UTF-8.
// The table expects one of these for each rejected byte, not one for a whole sequence: the three
// bytes ED A0 80 become three of them.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(XmlText, EscapesMarkupKeepsUtf8AndReplacesWhatXmlCannotHold) {
    struct Case {
        const char *name;
        // A std::string and not a C string, because the control character case holds a NUL byte,
        // at which a const char * would end.
        std::string in;
        std::string out;
    } cases[] = {
        // A benchmark's method title and a device path as they come.
        {"plain", "library uart_write_and_recv (echo on)", "library uart_write_and_recv (echo on)"},
        {"markup", "a&b <c> \"d\" 'e'", "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;"},
        {"an entity is escaped again", "&amp;", "&amp;amp;"},
        {"tab, newline, return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other controls replaced", std::string("a\x01\x1F", 3) + std::string(1, '\0') + "b",
         "a" + FFFD + FFFD + FFFD + "b"},
        {"two-byte UTF-8 kept", "120 \xC2\xB5s", "120 \xC2\xB5s"},
        {"three-byte UTF-8 kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a" + FFFD + "z"},
        {"a lead byte cut off at the end", "ab\xE2\x82", "ab" + FFFD + FFFD},
        {"a lead byte before a plain one", "\xC3z", FFFD + "z"},
        {"an overlong slash", "\xC0\xAF", FFFD + FFFD},
        {"an overlong three-byte form", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"a surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"past U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"no lead byte above F4", "\xF5\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", FFFD + FFFD + FFFD + FFFD + FFFD + FFFD},
        {"a byte that is never UTF-8", "tty\xFF", "tty" + FFFD},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        // EXPECT and not ASSERT, so that one broken rule leaves the remaining cases running.
        EXPECT_EQ(vcli::xml_text(c.in), c.out) << c.name;
    }
}

}  // namespace
