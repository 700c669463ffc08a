// What every vexo-serial subcommand shares: usage errors (exit 2 with a
// message), --version, --help and --verbose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tool/tool_harness.h"
#include "vexo_serial.h"

namespace vtool {
namespace {

// Each row is a command line without the program's name, paired with text its error must contain.
// Where a row breaks more than one rule, the expected message also pins which problem is reported:
// "bus --bogus --echo=1" must name --bogus, and "bus --ports --echo --bogus" must name the missing
// value of --ports. A change in the order of the checks can therefore fail rows whose rules are
// untouched.
TEST(ToolArguments, UsageErrorsExitTwoNamingTheProblem) {
    struct Case {
        // The words as a shell would pass them, already split: "5 5" is a single argument with a
        // space in it, and "" is an argument that is present but empty. The first row passes no
        // words at all.
        Argv args;
        // A fragment to look for, not the whole message, so some stop short. The timeout of twenty
        // nines is matched only up to '9999, with no closing quote. Positions in messages count
        // from 1: in 55GG the first G is the third character, hence "position 3".
        const char *message;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "not expected: frobnicate"},
        {{"--bogus", "bus"}, "not expected: --bogus"},
        {{"bus", "--ports", "0"}, "--ports: '0'"},
        {{"bus", "--ports", "two"}, "--ports: 'two'"},
        {{"bus", "--ports", "3x"}, "--ports: '3x'"},
        {{"bus", "--ports"}, "--ports needs a value"},
        {{"bus", "--reply-delay", "10"}, "--reply-delay needs --station"},
        {{"bus", "--noise", "-1"}, "--noise: '-1'"},
        {{"bus", "--noise", "nan"}, "--noise: 'nan'"},
        {{"bus", "--duration", "0"}, "--duration: '0'"},
        {{"bus", "--echo=yes"}, "--echo takes no value"},
        {{"bus", "extra"}, "not expected: extra"},
        {{"send"}, "DEVICE is required"},
        {{"send", "/dev/null"}, "HEX is required"},
        {{"send", "/dev/null", "55GG"}, "'G' at position 3 is not a hex digit"},
        {{"send", "/dev/null", "551"}, "odd number of hex digits"},
        {{"send", "/dev/null", "5 5"}, "separator inside a byte"},
        {{"send", "/dev/null", ""}, "1 to 2048 bytes"},
        {{"send", "/dev/null", "55", "--gpio", "3", "--pin-path", "/tmp/v"}, "exclude each other"},
        {{"send", "/dev/null", "55", "--gpio", "3", "--level", "2"}, "--level: '2'"},
        {{"send", "/dev/null", "55", "--level", "1"}, "--level needs a direction pin"},
        {{"send", "/dev/null", "55", "--gpio", "-4"}, "--gpio: '-4'"},
        {{"send", "/dev/null", "55", "--rs485", "--rts"}, "--rs485 and --rts exclude each other"},
        {{"send", "/dev/null", "55", "--gpiochip", "/dev/gpiochip0"}, "--line N go together"},
        {{"send", "/dev/null", "55", "--delay-after", "10"}, "--delay-after needs a direction"},
        {{"send", "/dev/null", "55", "--rts", "--delay-before", "-1"}, "--delay-before: '-1'"},
        {{"monitor", "/dev/a", "/dev/b", "--pin-path", "/tmp/v"}, "names one DEVICE only"},
        {{"monitor", "/dev/a", "--reopen", "--timeline", "t.svg"}, "exclude each other"},
        {{"station"}, "DEVICE is required"},
        {{"station", "/dev/a", "/dev/b"}, "not expected: /dev/b"},
        {{"send", "/dev/null", "55", "--timeout", "-5"}, "--timeout: '-5'"},
        {{"send", "/dev/null", "55", "--timeout", "99999999999999999999"}, "--timeout: '9999"},
        {{"send", "/dev/null", "55", "--timeout", "--sync"}, "--timeout needs a value"},
        {{"send", "/dev/null", "55", "--baud", "12345"}, "--baud: '12345'"},
        {{"send", "/dev/null", "55", "--baud", "0"}, "--baud: 0 hangs the line up"},
        {{"send", "/dev/null", "55", "--reply-size", "0"}, "--reply-size: '0'"},
        {{"send", "/dev/null", "55", "--retries", "3"}, "not expected: --retries 3"},
        {{"send", "/dev/null", "55", "extra"}, "not expected: extra"},
        {{"monitor"}, "DEVICE is required"},
        {{"monitor", "/dev/null", "--baud", "fast"}, "--baud: 'fast'"},
        {{"monitor", "/dev/null", "--station"}, "not expected: --station"},
        {{"monitor", "/dev/null", "/dev/zero", "/dev/null"}, "DEVICE '/dev/null' given twice"},
        {{"monitor", "/dev/null", ""}, "DEVICE: empty"},
        {{"monitor", "/dev/null", "--stats", "0"}, "--stats: '0'"},
        {{"monitor", "/dev/null", "--stats", "-2"}, "--stats: '-2'"},
        {{"monitor", "/dev/null", "--stats", "soon"}, "--stats: 'soon'"},
        {{"monitor", "/dev/null", "--stats", "1s"}, "--stats: '1s'"},
        {{"monitor", "/dev/null", "--stats", "inf"}, "--stats: 'inf'"},
        {{"monitor", "/dev/null", "--stats", "0.001"}, "--stats: '0.001'"},
        {{"monitor", "/dev/null", "--stats", "1e6"}, "--stats: '1e6'"},
        {{"monitor", "/dev/null", "--stats"}, "--stats needs a value"},
        {{"monitor", "/dev/null", "--stats", "--duration", "1"}, "--stats needs a value"},
        {{"monitor", "/dev/null", "--timeline"}, "--timeline needs a value"},
        {{"monitor", "/dev/null", "--timeline="}, "--timeline needs a value (FILE)"},
        {{"send", "/dev/null", "55", "--stats=yes"}, "--stats takes no value"},
        {{"send", "/dev/null", "55", "--stats", "2"}, "not expected: 2"},
        {{"bus", "--stats", "1"}, "not expected: --stats 1"},
        {{"monitor", "/dev/a", "--raw", "--stats", "1"}, "--raw and --stats exclude each other"},
        {{"monitor", "/dev/a", "--raw", "--timeline", "t.svg"}, "--raw and --timeline exclude"},
        {{"monitor", "/dev/a", "--raw", "--reopen"}, "--raw and --reopen exclude each other"},
        {{"monitor", "/dev/a", "--raw", "--rts"}, "--raw and --rts exclude each other"},
        {{"monitor", "/dev/a", "--raw", "--flush=1"}, "--flush takes no value"},
        {{"monitor", "/dev/a", "--json", "--stats-format", "json"},
         "--json and --stats-format exclude each other"},
        {{"monitor", "/dev/a", "--json=1"}, "--json takes no value"},
        {{"send", "/dev/null", "55", "--json", "--stats-format", "text"},
         "--json and --stats-format exclude each other"},
        // Where CLI11 alone would read the words otherwise.
        {{"bus", "--echo="}, "--echo takes no value"},
        {{"bus", "--echo=true"}, "--echo takes no value"},
        {{"bus", "--ports="}, "--ports needs a value (N)"},
        {{"bus", "--ports=", "3"}, "--ports needs a value (N)"},
        {{"bus", "-5"}, "not expected: -5"},
        {{"bus", "--bogus", "--echo=1"}, "not expected: --bogus"},
        {{"bus", "--ports", "--echo", "--bogus"}, "--ports needs a value"},
        {{"send", "/dev/null", "55", "--timeout=--5"}, "--timeout: '--5'"},
        {{"send", "/dev/null", "55", "--", "--sync"}, "not expected: --sync"},
        {{"--verbose=true", "bus"}, "--verbose takes no value"},
        {{"--bogus", "--help"}, "not expected: --bogus"},
        {{"--", "bus"}, "not expected: --"},
        // CLI11 reads "{}" as a flag's own default value.
        {{"bus", "--echo={}"}, "--echo takes no value"},
        // Of an option given twice the last value counts, and it is checked.
        {{"bus", "--ports", "2", "--ports", "0"}, "--ports: '0'"},
        // A following option, or a word that looks like one, is not a value;
        // nor is an empty word.
        {{"send", "/dev/null", "55", "--pin-path", "--rts"}, "--pin-path needs a value (PATH)"},
        {{"send", "/dev/null", "55", "--pin-path", "-x"}, "--pin-path needs a value (PATH)"},
        {{"send", "/dev/null", "55", "--pin-path", ""}, "--pin-path needs a value (PATH)"},
        {{"monitor", "/dev/null", "--stats-format", ""}, "--stats-format needs a value (F)"},
        // CLI11 takes -5 for an argument; as a device it is refused.
        {{"monitor", "/dev/null", "-5"}, "DEVICE: '-5' looks like an option"},
        {{"station", "--", "-5"}, "DEVICE: '-5' looks like an option"},
        // A second subcommand's name is an argument of the first.
        {{"station", "/dev/a", "bus"}, "not expected: bus"},
    };
    for (const Case &c : cases) {
        // The rows share one loop body, so a failure's line number alone would not tell which row
        // broke; the trace adds the row's arguments to the failure text.
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        // Code 2 is kept for a command line that is refused. A well-formed one whose device cannot
        // be opened gives 1, as the tests below expect, so a row that got past the argument checks
        // to a failed open would not pass here.
        EXPECT_EQ(r.code, 2) << r.describe;
        // The complaint belongs on stderr alone, so that whoever reads the tool's output through a
        // pipe gets no error text mixed into the data.
        EXPECT_EQ(r.out, "") << r.describe;
        EXPECT_TRUE(contains(r.err, c.message)) << r.describe;
        // Besides naming the problem, a usage error has to mention --help, whichever subcommand
        // raised it.
        EXPECT_TRUE(contains(r.err, "--help")) << r.describe;
    }
}

// A value in the option's own word may look like an option: it reaches the
// open as given.
TEST(ToolArguments, AValueAfterAnEqualsSignMayStartWithDashes) {
    // --level=1 is accepted because --pin-path supplies the direction pin it needs. The device
    // path does not exist, so the run gets through the argument checks and then stops at the open,
    // without any hardware.
    Result r = run({"send", "/nonexistent/vexo-tty", "55", "--pin-path=--x", "--level=1"});
    EXPECT_EQ(r.code, 1) << r.describe;
    // The message repeats the pin as --x, which shows that the dashes survived parsing. Written as
    // two words, "--pin-path -x" is a usage error in the table above.
    EXPECT_TRUE(contains(r.err, "cannot open /nonexistent/vexo-tty with the direction pin --x"))
        << r.describe;
}

TEST(ToolArguments, VersionPrintsTheLibrarysVersion) {
    Result r = run({"--version"});
    EXPECT_EQ(r.code, 0) << r.describe;
    // The whole output is compared, so an extra line or a missing newline fails. The expected
    // number comes from the library's header, and a version change needs no edit here. Starting
    // from a std::string is what makes + join text rather than work on character pointers.
    EXPECT_EQ(r.out, std::string("vexo-serial ") + VEXO_SERIAL_VERSION + "\n") << r.describe;
}

// Before a subcommand the order of the words matters: "--help --bogus" prints help, while "--bogus
// --help" is a usage error in the first table. After a subcommand, help is expected even when a
// bad word comes before it.
TEST(ToolArguments, HelpPrintsUsageOnStdoutAndExitsZero) {
    struct Case {
        Argv args;
        // The start of the expected output. The space after a subcommand's name keeps a longer
        // name with the same beginning from matching.
        const char *usage;
    } cases[] = {
        {{"--help"}, "Usage: vexo-serial [--verbose] COMMAND"},
        {{"-h"}, "Usage: vexo-serial [--verbose] COMMAND"},
        {{"bus", "--help"}, "Usage: vexo-serial bus "},
        {{"send", "-h"}, "Usage: vexo-serial send "},
        {{"monitor", "--help"}, "Usage: vexo-serial monitor "},
        {{"--verbose", "send", "--help"}, "Usage: vexo-serial send "},
        // Help wins over whatever else is wrong.
        {{"send", "--bogus", "-h"}, "Usage: vexo-serial send "},
        {{"bus", "--ports", "0", "--help"}, "Usage: vexo-serial bus "},
        {{"send", "--timeout", "--help"}, "Usage: vexo-serial send "},
        {{"bus", "--echo=1", "-h"}, "Usage: vexo-serial bus "},
        {{"--help", "--bogus"}, "Usage: vexo-serial [--verbose] COMMAND"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.describe;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". Usage text preceded by anything else gives npos and fails.
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.describe;
        // Rows with a bad option or value must not complain about it as well; once help is
        // printed, stderr stays empty.
        EXPECT_EQ(r.err, "") << r.describe;
    }
}

// Numbers are decimal (010 is ten), and of an option given twice the last
// value counts: bus prints a line a port.
TEST(ToolArguments, NumbersAreDecimalAndTheLastValueCounts) {
    struct Case {
        Argv args;
        // The expected port count, chosen to tell the readings apart: 010 taken as octal would
        // give 8 lines instead of 10. In the third row the 0 would be refused by itself, but the
        // later 2 replaces it before the check.
        size_t ports;
    } cases[] = {
        {{"--ports", "010"}, 10},
        {{"--ports=3"}, 3},
        {{"--ports", "0", "--ports", "2"}, 2},
        {{
             "--ports",
             "5",
             "--echo",
             "--echo",
             "--",
         },
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        // The short duration makes bus end by itself soon after it starts. The row's words are
        // appended after it, so bus stays the first word and "--" can close the command line.
        Argv args = {"bus", "--duration", "0.05"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 0) << r.describe;
        // Counting newlines counts ports only while bus prints nothing else on stdout and ends
        // each line with one. std::count returns a signed number, so the cast lets it be compared
        // with the size_t without a sign warning.
        EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.ports)
            << r.describe;
    }
}

// --verbose is tried before the subcommand, right after it and at the end of the line, and must
// work the same in each place. The device path does not exist, so every run fails at the open, and
// only the debug line should differ between rows.
TEST(ToolArguments, VerboseShowsTheLibrarysDebugLines) {
    struct Case {
        Argv args;
        bool debug_shown;
    } cases[] = {
        {{"send", "/nonexistent/vexo-tty", "55"}, false},
        {{"--verbose", "send", "/nonexistent/vexo-tty", "55"}, true},
        {{"send", "/nonexistent/vexo-tty", "55", "--verbose"}, true},
        {{"monitor", "/nonexistent/vexo-tty"}, false},
        {{"monitor", "--verbose", "/nonexistent/vexo-tty"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bracketed(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << r.describe;
        // Comparing with the flag checks both directions: the line must appear with --verbose and
        // must be absent without it.
        EXPECT_EQ(contains(r.err, "Opening serial port"), c.debug_shown) << r.describe;
        // Errors show either way.
        EXPECT_TRUE(contains(r.err, "Cannot open port")) << r.describe;
    }
}

}  // namespace
}  // namespace vtool
