// The harness of the vexo-serial tests (see tool_harness.h).
#include "tool/tool_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vtool {

namespace {

using Clock = std::chrono::steady_clock;

// Does one read of at most 4096 bytes from a stream that poll marked. End of file or a read error
// closes the descriptor and leaves -1, which wait_for and wait_exit take as "nothing more will
// come". POLLHUP has to count as well: when the writer is gone and the pipe is empty, it may be
// the only bit set.
void drain(const struct pollfd &p, int *fd, std::string *text) {
    if (*fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    char buf[4096];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
    } else {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

// Keeps argument boundaries visible: {"send", "a b"} gives "[send][a b]", and an empty argument
// shows as "[]".
std::string bracketed(const Argv &args) {
    std::string joined;
    for (const std::string &a : args) {
        joined += "[" + a + "]";
    }
    return joined;
}

Tool::Tool(const Argv &args, bool new_session)
    : Tool(Program{VEXO_SERIAL_TOOL}, args, new_session) {}

// Everything that allocates is done before the fork, so the child only has to rewire descriptors
// and exec. If a pipe cannot be made, the constructor returns without forking.
Tool::Tool(const Program &program, const Argv &args, bool new_session) {
    std::vector<std::string> all = {program.path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        // These pointers go into the strings of all, so all must not change between here and the
        // exec.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of other programs the test starts. The copies dup2 makes
    // on 1 and 2 do not inherit the flag, so they survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (new_session) {
            setsid();
        }
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        closefrom(3);  // the test's own ptys and pipes stay out of the tool
        // A name without a slash is looked up in PATH, which is how expect_renders starts
        // rsvg-convert.
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
        // copied from the test process, and code() then gives 127, as a shell does for a command
        // it cannot find.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the pipes would never reach end of
    // file and wait_exit would always time out.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0) {
        close_pipes();
    }
}

// A child still running is killed and then reaped, so a test that returns early leaves neither a
// process nor a zombie. The wait can block because SIGKILL cannot be caught.
Tool::~Tool() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_pipes();
}

// Gives -1 before the child is reaped and also when a signal killed it. A test that wants 128 +
// SIGINT = 130 therefore passes only if the tool caught the signal and exited with 130 itself.
int Tool::code() const {
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Once the child is reaped its pid may belong to another process, hence the check.
void Tool::signal(int sig) {
    if (running()) {
        kill(pid_, sig);
    }
}

// Tests done first, so a condition that already holds succeeds even with a timeout of 0. Between
// tests it collects output for up to 20 ms and then looks for the exit. It gives up early once the
// child is reaped and both streams are closed, as no further output can arrive.
bool Tool::wait_for(const std::function<bool()> &done, int timeout_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= until || (exited_ && out_fd_ < 0 && err_fd_ < 0)) {
            // One last look, since done may depend on things outside this Tool that changed after
            // the loop tested it.
            return done();
        }
        // Reading while waiting also keeps the child from blocking on a full pipe. With both
        // streams closed, poll just sleeps out the 20 ms, so the loop does not spin.
        pump(20);
        reap();
    }
    return true;
}

// Waits for the exit and for the end of both streams, because output can still sit in the pipes
// after the process is gone. After true, out() and err() are complete.
bool Tool::wait_exit(int timeout_ms) {
    return wait_for([this] { return exited_ && out_fd_ < 0 && err_fd_ < 0; }, timeout_ms);
}

// Returns only lines ended by a newline, so a line half received from a running tool is left out:
// "a\nb" gives just "a". lines_of keeps such a rest.
std::vector<std::string> Tool::out_lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out_.substr(start, nl - start));
    }
    return lines;
}

std::string Tool::describe() const {
    return "exit " + std::to_string(code()) + "\n--- stdout:\n" + out_ + "--- stderr:\n" + err_;
}

void Tool::reap() {
    // WNOHANG makes waitpid return 0 while the child runs, so exited_ is set only when status_
    // holds its final status.
    if (running() && waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
    }
}

// Reads each ready stream once. poll ignores a descriptor of -1 and reports no events for it, so a
// closed stream needs no special case.
void Tool::pump(int timeout_ms) {
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) {
        return;
    }
    drain(fds[0], &out_fd_, &out_);
    drain(fds[1], &err_fd_, &err_);
}

void Tool::close_pipes() {
    for (int *fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// A tool that did not start or finish in time gives code -1 and a describe that says so. If it
// still runs, the destructor of t kills it on return.
Result run(const Argv &args) {
    Tool t(args);
    if (!t.started() || !t.wait_exit()) {
        return {-1, t.out(), t.err(), "did not finish\n" + t.describe()};
    }
    return {t.code(), t.out(), t.err(), t.describe()};
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Every frame is 28 hex digits, the 14 bytes the tests expect in bytes_out. Its first and last
// byte name its row: the first reply, AA...EF, is counted under AAEF.
const Exchange EXCHANGES[2] = {
    {"tail EF", "55101112131415161718191A1BEF", "AA101112131415161718191A1BEF"},
    {"tail DF", "AA0102030405060708090A0B0CDF", "AB0102030405060708090A0B0CDF"},
};

// Holds none of the heads (55, AA, AB) or tails (EF, DF) used by the exchanges above.
const vsim::Bytes JUNK = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x77};

// The bus takes its options when constructed, so the lambda fills them inside the initializer
// list. The station is made afterwards because it attaches to the finished bus.
SimBus::SimBus(int ports, bool with_station, bool echo)
    : bus([&] {
          vsim::BusOptions o;
          o.ports = ports;
          o.echo = echo;
          return o;
      }()) {
    if (with_station) {
        station = std::make_unique<vsim::Station>(bus);
    }
}

// Accepts exactly three words. The last read must fail, so a fourth word rejects the line; out may
// be partly filled when the result is false.
bool parse_monitor_line(const std::string &line, MonitorLine *out) {
    std::istringstream in(line);
    std::string rest;
    return static_cast<bool>(in >> out->seconds >> out->kind >> out->hex) && !(in >> rest);
}

bool parse_labelled_line(const std::string &line, LabelledLine *out) {
    std::istringstream in(line);
    std::string rest;
    return static_cast<bool>(in >> out->seconds >> out->device >> out->kind >> out->hex) &&
           !(in >> rest);
}

// Reads "STATS", a device and key=value words; a single word without a key or "=" rejects the
// whole line. keys keeps order and repeats while values keeps the last value per key, so comparing
// keys exposes a counter printed twice. The device must be one word, as a space in it would end
// the field.
bool parse_stats_line(const std::string &line, StatsLine *out) {
    std::istringstream in(line);
    std::string word;
    *out = StatsLine();
    if (!(in >> word) || word != "STATS" || !(in >> out->device)) {
        return false;
    }
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            return false;
        }
        out->keys.push_back(word.substr(0, eq));
        out->values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return !out->keys.empty();
}

// Skips other stderr output and also STATS lines that do not parse, so callers check how many
// lines came back.
std::vector<StatsLine> stats_lines(const std::string &text) {
    std::vector<StatsLine> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        StatsLine s;
        if (line.rfind("STATS ", 0) == 0 && parse_stats_line(line, &s)) {
            found.push_back(s);
        }
    }
    return found;
}

// The order is part of the check: expect_counts and the JSON test compare the whole list, so a new
// counter must be added here at the place where the tool prints it.
const std::vector<std::string> STATS_KEYS = {
    "seconds",       "bytes_in",         "bytes_out",
    "frames",        "frames_by_row",    "discarded",
    "commands",      "reply_frames",     "transactions",
    "replies",       "timeouts",         "failures",
    "echo_attempts", "echo_retries",     "echo_timeouts",
    "collisions",    "write_failures",   "busy_waits",
    "busy_wait_ms",  "busy_wait_max_ms", "busy_giveups",
    "hangups",       "uart_frame",       "uart_overrun",
    "uart_parity",   "uart_break",       "uart_buffer_overrun",
};

// Demands the full key list but compares only the values named in want. The ASSERT leaves this
// helper alone; the calling test carries on.
void expect_counts(const StatsLine &line, const Counts &want) {
    EXPECT_EQ(line.keys, STATS_KEYS);
    for (const auto &kv : want) {
        auto it = line.values.find(kv.first);
        ASSERT_NE(it, line.values.end()) << kv.first;
        EXPECT_EQ(it->second, kv.second) << kv.first;
    }
}

const Counts NO_UART = {{"uart_frame", "n/a"},
                        {"uart_overrun", "n/a"},
                        {"uart_parity", "n/a"},
                        {"uart_break", "n/a"},
                        {"uart_buffer_overrun", "n/a"}};

// Takes counts by value, so adding a test's own counters leaves NO_UART unchanged.
Counts with(Counts counts, const Counts &more) {
    counts.insert(more.begin(), more.end());
    return counts;
}

ScratchDir::ScratchDir() {
    const char *dir = getenv("TMPDIR");
    std::string templ = std::string(dir != nullptr ? dir : "/tmp") + "/vexo_tool_XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, terminated copy. If it fails,
    // path_ stays empty and the destructor removes nothing.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
        path_ = name.data();
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        // Removes symbolic links themselves, not what they point to, so a link to a bus port can
        // lie in the directory. The error_code overload reports failures without throwing, as a
        // destructor must not.
        std::filesystem::remove_all(path_, ignored);
    }
}

namespace {

// A strict reader of the JSON the tool prints: what it does not accept is
// not JSON (or repeats a key).
class JsonReader {
public:
    // Recursive descent with pos_ as the only cursor: each method moves it past what it accepted,
    // and false ends the whole parse. The text is held by reference and must outlive the reader.
    explicit JsonReader(const std::string &text) : text_(text) {}

    bool object(JsonMembers *members, std::string *raw) {
        size_t start = pos_;
        std::vector<std::string> keys;
        if (!take('{')) {
            return fail("an object expected");
        }
        space();
        if (take('}')) {
            *raw = text_.substr(start, pos_ - start);
            return true;
        }
        // After a comma another key has to follow, so {"a":1,} fails with "a string expected".
        do {
            space();
            std::string key;
            std::string value;
            if (!string(&key)) {
                return false;
            }
            for (const std::string &k : keys) {
                if (k == key) {
                    return fail("key \"" + key + "\" twice");
                }
            }
            keys.push_back(key);
            space();
            if (!take(':')) {
                return fail("':' expected");
            }
            space();
            if (!value_of(&value)) {
                return false;
            }
            if (members != nullptr) {
                members->emplace_back(key, value);
            }
            space();
        } while (take(','));
        if (!take('}')) {
            return fail("',' or '}' expected");
        }
        *raw = text_.substr(start, pos_ - start);
        return true;
    }

    // Allows only white space after the object: "{} {}" fails at byte 3.
    bool end() {
        space();
        return pos_ == text_.size() || fail("bytes after the object");
    }

    const std::string &error() const { return error_; }

private:
    // Keeps the first reason, which is the most exact one: a bad digit in hex4 is not overwritten
    // by the "a bad escape" that follows it.
    bool fail(const std::string &why) {
        if (error_.empty()) {
            error_ = why + " at byte " + std::to_string(pos_);
        }
        return false;
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            pos_++;
            return true;
        }
        return false;
    }
    void space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            pos_++;
        }
    }
    // Gives 0 past the end, so lookahead needs no bounds check: 0 is no digit, quote or valid
    // continuation byte.
    unsigned char at(size_t i) const {
        return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
    }

    // Strings come out decoded and without quotes, everything else as source text, so null and
    // "null" look the same to the caller.
    bool value_of(std::string *out) {
        unsigned char c = at(pos_);
        if (c == '"') {
            return string(out);
        }
        if (c == '{') {
            return object(nullptr, out);
        }
        if (c == '[') {
            return array(out);
        }
        for (const char *word : {"null", "true", "false"}) {
            if (text_.compare(pos_, strlen(word), word) == 0) {
                pos_ += strlen(word);
                *out = word;
                return true;
            }
        }
        return number(out);
    }

    // An array, its elements any values; out gets its text.
    bool array(std::string *out) {
        size_t start = pos_;
        // value_of has already seen the bracket, so the result needs no check.
        take('[');
        space();
        if (!take(']')) {
            do {
                space();
                std::string element;
                if (!value_of(&element)) {
                    return false;
                }
                space();
            } while (take(','));
            if (!take(']')) {
                return fail("',' or ']' expected");
            }
        }
        *out = text_.substr(start, pos_ - start);
        return true;
    }

    bool digits() {
        size_t start = pos_;
        while (at(pos_) >= '0' && at(pos_) <= '9') {
            pos_++;
        }
        return pos_ > start;
    }

    // Follows the JSON grammar: "-0.5e+3" passes, "01", "1." and "+1" do not. The text is kept
    // unconverted, so tests compare "14" exactly.
    bool number(std::string *out) {
        size_t start = pos_;
        take('-');
        if (take('0')) {
            if (at(pos_) >= '0' && at(pos_) <= '9') {
                return fail("a leading zero");
            }
        } else if (!digits()) {
            return fail("a value expected");
        }
        if (take('.') && !digits()) {
            return fail("digits after '.' expected");
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return fail("an exponent expected");
            }
        }
        *out = text_.substr(start, pos_ - start);
        return true;
    }

    // Splits the code point into groups of six bits behind a lead byte. U+00E9 becomes C3 A9: 0xC0
    // | 3, then 0x80 | 0x29. Callers have already refused lone surrogates.
    static void put_utf8(uint32_t cp, std::string *out) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(uint32_t *out) {
        *out = 0;
        for (int i = 0; i < 4; i++) {
            unsigned char c = at(pos_);
            uint32_t v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                return fail("four hex digits expected");
            }
            *out = *out * 16 + v;
            pos_++;
        }
        return true;
    }

    // Called with the backslash already consumed. plain and meant are parallel, so the letter at
    // an index stands for the character at the same index.
    bool escape(std::string *out) {
        unsigned char c = at(pos_++);
        const char *plain = "\"\\/bfnrt";
        const char *meant = "\"\\/\b\f\n\r\t";
        for (int i = 0; plain[i] != '\0'; i++) {
            if (c == static_cast<unsigned char>(plain[i])) {
                *out += meant[i];
                return true;
            }
        }
        uint32_t cp;
        if (c != 'u' || !hex4(&cp)) {
            return fail("a bad escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                return fail("a lone surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("a lone surrogate");
        }
        put_utf8(cp, out);
        return true;
    }

    // The well-formed UTF-8 sequence at pos_, copied to out.
    bool utf8(std::string *out) {
        unsigned char c = at(pos_);
        // The lead byte sets the length. Stray continuation bytes and C0 and C1 get 0; F5 and
        // above fall into the 3 branch and are refused by the next test.
        size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (n == 0 || c > 0xF4) {
            return fail("a byte that is not UTF-8");
        }
        // Only the second byte has narrower limits: after E0 and F0 they exclude overlong forms,
        // after ED surrogates, and after F4 values above U+10FFFF. Raw ED A0 80 is therefore
        // refused.
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        for (size_t k = 1; k < n; k++) {
            // A sequence cut off by the end of the text reads as 0 here and fails the range test,
            // so nothing partial is copied.
            unsigned char b = at(pos_ + k);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
                return fail("a byte that is not UTF-8");
            }
        }
        out->append(text_, pos_, n);
        pos_ += n;
        return true;
    }

    bool string(std::string *out) {
        if (!take('"')) {
            return fail("a string expected");
        }
        out->clear();
        for (;;) {
            // Must come before at(), whose 0 for the end could not be told from a real zero byte.
            if (pos_ >= text_.size()) {
                return fail("an unterminated string");
            }
            unsigned char c = at(pos_);
            if (c == '"') {
                pos_++;
                return true;
            }
            if (c < 0x20) {
                return fail("a raw control character");
            }
            if (c == '\\') {
                pos_++;
                if (!escape(out)) {
                    return false;
                }
            } else if (c >= 0x80) {
                if (!utf8(out)) {
                    return false;
                }
            } else {
                *out += static_cast<char>(c);
                pos_++;
            }
        }
    }

    const std::string &text_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Writes out only on success and error only on failure, so a failed parse leaves the caller's
// members as they were.
bool parse_json_object(const std::string &text, JsonMembers *out, std::string *error) {
    JsonReader reader(text);
    JsonMembers members;
    std::string raw;
    bool ok = reader.object(&members, &raw) && reader.end();
    if (!ok) {
        *error = reader.error();
        return false;
    }
    *out = members;
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat looks at the link itself, so a dangling symbolic link exists too.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// A plain text scan, not an XML parser: it relies on "<rect " with a space, double-quoted values
// and no ">" inside a value. <rect class="a" data-count="3"/> gives class = a and data-count = 3.
std::vector<Attributes> svg_rects(const std::string &svg) {
    std::vector<Attributes> rects;
    for (size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) {
        size_t end = svg.find('>', at);
        if (end == std::string::npos) {
            break;
        }
        std::string tag = svg.substr(at, end - at);
        Attributes a;
        for (size_t eq = tag.find("=\""); eq != std::string::npos; eq = tag.find("=\"", eq + 1)) {
            size_t name = tag.rfind(' ', eq) + 1;
            size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos) {
                break;
            }
            a[tag.substr(name, eq - name)] = tag.substr(eq + 2, close - eq - 2);
            // Resuming from the closing quote keeps a =" search from starting inside the value
            // just read.
            eq = close;
        }
        rects.push_back(a);
    }
    return rects;
}

std::vector<Attributes> of_class(const std::vector<Attributes> &rects, const std::string &cls) {
    std::vector<Attributes> found;
    for (const Attributes &a : rects) {
        auto it = a.find("class");
        if (it != a.end() && it->second == cls) {
            found.push_back(a);
        }
    }
    return found;
}

// A missing attribute gives -1, while text that is no number gives 0.
double number(const Attributes &a, const std::string &name) {
    auto it = a.find(name);
    return it != a.end() ? strtod(it->second.c_str(), nullptr) : -1.0;
}

// Every mark must carry data-count, since number's -1 for a missing one is no valid unsigned
// count.
uint64_t total_count(const std::vector<Attributes> &marks) {
    uint64_t n = 0;
    for (const Attributes &m : marks) {
        n += static_cast<uint64_t>(number(m, "data-count"));
    }
    return n;
}

// Both the skip and the ASSERT return from this helper only, so the caller still runs what
// follows. Anything on stderr counts as a failure, even with exit status 0.
void expect_renders(const std::string &svg_path, const std::string &png_path) {
    if (!on_path("rsvg-convert")) {
        GTEST_SKIP() << "rsvg-convert (Debian package librsvg2-bin) is not installed: "
                        "the picture was checked but not rendered";
    }
    Tool render(Program{"rsvg-convert"}, {svg_path, "-o", png_path});
    ASSERT_TRUE(render.started() && render.wait_exit()) << render.describe();
    EXPECT_EQ(render.code(), 0) << render.describe();
    EXPECT_EQ(render.err(), "") << render.describe();
    std::string png = read_file(png_path);
    // The signature tested next is 8 bytes long, so the file must hold more than that.
    EXPECT_GT(png.size(), 8u);
    EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "not a PNG";
}

// A missing key yields a text naming it, so the failed comparison in the test shows which key was
// absent.
std::string member(const JsonMembers &members, const std::string &key) {
    for (const auto &m : members) {
        if (m.first == key) {
            return m.second;
        }
    }
    return "<missing " + key + ">";
}

// Keeps a last line without a newline but adds no empty one after a final newline: "a\n\nb" gives
// "a", "", "b", and "a\n" gives only "a".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace vtool
