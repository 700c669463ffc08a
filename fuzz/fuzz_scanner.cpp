// libFuzzer target for the receive path: a random command table, a random
// byte stream cut into random reads, fed to serial_scan_frames exactly as
// the reader thread feeds it, and checked after every scan against a small
// reference model of the scanning rules.
//
// Input format (every read past the end of the input yields 0):
//   table   n = byte % 9 rows; with n == 0 one more byte: bit 0 installs a
//           null pointer (else a valid array), bit 1 a negative count.
//           Each row: byte h (head ALPHA[h & 7], tail ALPHA[(h >> 3) & 7]),
//           then a length selector (see decode_length, may take 1-2 more
//           bytes).
//   ops     until the input ends, op byte o, kind o >> 5, argument o & 31:
//           0, 1  literal: (o & 31) bytes, each mapped to ALPHA[b & 7]
//           2     literal: (o & 31) raw bytes
//           3     long literal: ((o & 31) << 8 | byte) mapped bytes
//           4     fill: count ((o & 31) << 8 | byte) + 1, then byte p:
//                 pattern of (p & 3) + 1 mapped bytes, repeated
//           5     well-formed frame of row (o & 31) % rows (as decoded,
//                 before sorting), body byte ALPHA[byte & 7]; at most
//                 MAX_FRAME_EMIT bytes of it (no tail for longer rows)
//           6     install a new table (decoded as above); kept bytes are
//                 then scanned against the new rows
//           7     read cap: READ_CAPS[(o & 31) % N] (0: no cap)
// Bytes of one op arrive together; the driver cuts them into reads of at
// most the cap and at most the free space of the buffer, scanning after
// every read (an op yielding no bytes still gives one empty read and scan).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "serial_core/serial_internal.h"
#include "support/port_access.h"

namespace {

// Heads, tails and mapped stream bytes come from this alphabet, so heads
// and tails meet often. It holds the heads and tails of the default table
// and spans both halves of the byte range.
const uint8_t ALPHA[8] = {0x00, 0x55, 0x80, 0xAA, 0xAB, 0xDF, 0xEF, 0xFF};
const int32_t READ_CAPS[] = {0, 1, 2, 3, 5, 8, 13, 14, 15, 100, 1000, 2047, 2048};
const size_t MAX_ROWS = 8;
// Bounds the work of one input.
const size_t MAX_STREAM = 1 << 15;
const size_t MAX_FRAME_EMIT = 2100;

// ---------------------------------------------------------------------------
// Input decoding
// ---------------------------------------------------------------------------

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

uint16_t decode_length(Input &in) {
    uint8_t s = in.next();
    uint8_t hi = static_cast<uint8_t>(s >> 4);
    switch (s & 0x0F) {
        case 0:
            return 0;
        case 1:
        case 14:
            return 1;
        case 2:
            return 2;
        case 3:
            return 3;
        case 4:
            return static_cast<uint16_t>(4 + hi);
        case 5:
        case 6:
            return 14;
        case 7:
            return 2047;
        case 8:
            return 2048;
        case 9:
            return 2049;
        case 10:
            return static_cast<uint16_t>(2040 + hi);
        case 11:
            return in.next();
        case 12: {
            uint16_t lo = in.next();
            return static_cast<uint16_t>(lo | (in.next() << 8));
        }
        case 13:
            return 65535;
        default:
            return static_cast<uint16_t>(5 + hi);
    }
}

// ---------------------------------------------------------------------------
// What the library hands over
// ---------------------------------------------------------------------------

struct Frame {
    int row;  // index of the row as decoded, before sorting
    std::vector<uint8_t> bytes;
};

struct Seen {
    int row;
    const uint8_t *ptr;
    int32_t len;
    std::vector<uint8_t> bytes;
};

std::vector<Seen> g_seen;

template <int ROW>
int32_t on_frame(uint8_t *frame, int32_t len) {
    Seen s{ROW, frame, len, {}};
    if (len > 0 && len <= RX_BUF_SIZE) {
        s.bytes.assign(frame, frame + len);
    }
    g_seen.push_back(std::move(s));
    return 0;
}

const cmd_handler HANDLERS[MAX_ROWS] = {on_frame<0>, on_frame<1>, on_frame<2>, on_frame<3>,
                                        on_frame<4>, on_frame<5>, on_frame<6>, on_frame<7>};

int row_of_handler(cmd_handler h) {
    for (size_t i = 0; i < MAX_ROWS; i++) {
        if (HANDLERS[i] == h) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Reference model
// ---------------------------------------------------------------------------

struct Row {
    uint8_t head;
    uint8_t tail;
    uint16_t length;
};

struct Table {
    std::vector<Row> rows;  // as decoded; index = row id
    bool null_pointer = false;
    int32_t count = 0;  // what is passed to serial_set_cmd_table
};

// The order in which rows are tried: ids by ascending length, produced by
// the installation's exchange sort (for each slot i, every later slot j
// whose row is strictly shorter than the one now at i swaps with it).
std::vector<int> model_order(const Table &t) {
    std::vector<int> ids;
    for (int32_t i = 0; i < t.count; i++) {
        ids.push_back(static_cast<int>(i));
    }
    for (size_t slot = 0; slot < ids.size(); slot++) {
        for (size_t later = slot + 1; later < ids.size(); later++) {
            if (t.rows[ids[later]].length < t.rows[ids[slot]].length) {
                int keep = ids[slot];
                ids[slot] = ids[later];
                ids[later] = keep;
            }
        }
    }
    return ids;
}

// Rows that can never be complete (longer than the buffer) or would never
// advance the scan (length 0) take no part in matching at all.
bool usable(const Row &r) {
    return r.length >= 1 && r.length <= RX_BUF_SIZE;
}

// Bytes waiting to be decided, oldest first. Consumed from the front;
// the consumed prefix is dropped once per scan.
struct Queue {
    std::vector<uint8_t> bytes;
    size_t first = 0;

    size_t size() const { return bytes.size() - first; }
    bool empty() const { return size() == 0; }
    uint8_t operator[](size_t i) const { return bytes[first + i]; }
    const uint8_t *data() const { return bytes.data() + first; }
    void push(const uint8_t *p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    void consume(size_t n) { first += n; }
    void settle() {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(first));
        first = 0;
    }
};

struct Model {
    std::vector<Row> rows;
    std::vector<int> order;
    Queue pending;
    uint64_t discarded = 0;
};

enum class Verdict { WAIT, DROP, TAKE };

// What happens to the byte at the front of the pending bytes.
Verdict decide(const Model &m, int *taken) {
    for (int id : m.order) {
        const Row &r = m.rows[id];
        if (!usable(r) || m.pending[0] != r.head) {
            continue;
        }
        if (m.pending.size() < r.length) {
            return Verdict::WAIT;  // no later row is looked at
        }
        if (r.length == 1 || m.pending[r.length - 1u] == r.tail) {
            *taken = id;
            return Verdict::TAKE;
        }
    }
    return Verdict::DROP;
}

void model_scan(Model &m, std::vector<Frame> &frames, uint64_t &dropped) {
    while (!m.pending.empty()) {
        int id = -1;
        Verdict v = decide(m, &id);
        if (v == Verdict::WAIT) {
            break;
        }
        if (v == Verdict::DROP) {
            m.pending.consume(1);
            dropped++;
            continue;
        }
        size_t n = m.rows[id].length;
        frames.push_back(Frame{id, std::vector<uint8_t>(m.pending.data(), m.pending.data() + n)});
        m.pending.consume(n);
    }
    m.pending.settle();
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

struct Run {
    Table table;
    cmd_entry entries[MAX_ROWS];
    Model model;
    uint8_t buf[RX_BUF_SIZE];
    int32_t pending = 0;
    uint64_t scans = 0;
    uint64_t lib_discarded = 0;
    int32_t read_cap = 0;
};

void dump_bytes(const char *label, const uint8_t *p, size_t n) {
    fprintf(stderr, "  %s (%zu):", label, n);
    for (size_t i = 0; i < n && i < 48; i++) {
        fprintf(stderr, " %02X", p[i]);
    }
    fprintf(stderr, "%s\n", n > 48 ? " ..." : "");
}

[[noreturn]] void fail(const Run &r, const char *what) {
    fprintf(stderr, "fuzz_scanner: MISMATCH after scan %llu: %s\n",
            static_cast<unsigned long long>(r.scans), what);
    fprintf(stderr, "  table (sorted, model order):");
    for (int id : r.model.order) {
        const Row &row = r.table.rows[id];
        fprintf(stderr, " [row %d head %02X tail %02X len %u]", id, row.head, row.tail, row.length);
    }
    fprintf(stderr, "\n");
    fflush(stderr);
    abort();
}

Table decode_table(Input &in) {
    Table t;
    size_t n = in.next() % (MAX_ROWS + 1);
    if (n == 0) {
        uint8_t mode = in.next();
        t.null_pointer = (mode & 1) != 0;
        t.count = (mode & 2) != 0 ? -1 - (mode >> 2) : 0;
        return t;
    }
    for (size_t i = 0; i < n; i++) {
        uint8_t h = in.next();
        Row r{ALPHA[h & 7], ALPHA[(h >> 3) & 7], 0};
        r.length = decode_length(in);
        t.rows.push_back(r);
    }
    t.count = static_cast<int32_t>(n);
    return t;
}

void install(Run &r, Table t) {
    r.table = std::move(t);
    for (size_t i = 0; i < r.table.rows.size(); i++) {
        const Row &row = r.table.rows[i];
        r.entries[i] = cmd_entry{row.head, row.tail, row.length, HANDLERS[i]};
    }
    cmd_entry *ptr = r.table.null_pointer ? nullptr : r.entries;
    serial_set_cmd_table(ptr, r.table.count);

    r.model.rows = r.table.rows;
    r.model.order = model_order(r.table);

    cmd_entry *got = nullptr;
    int32_t got_count = 0;
    serial_get_cmd_table(&got, &got_count);
    if (got != ptr || got_count != r.table.count) {
        fail(r, "serial_get_cmd_table does not return the installed pointer and count");
    }
    for (size_t i = 0; i < r.model.order.size(); i++) {
        const Row &want = r.table.rows[r.model.order[i]];
        const cmd_entry &e = r.entries[i];
        if (e.head != want.head || e.tail != want.tail || e.length != want.length ||
            row_of_handler(e.handler) != r.model.order[i]) {
            fail(r, "row order after installation differs from the exchange sort");
        }
    }
}

// One read of n bytes (n may be 0), then one scan, as the reader does.
void read_and_scan(Run &r, const uint8_t *bytes, int32_t n) {
    if (n > RX_BUF_SIZE - r.pending) {
        fail(r, "driver: read larger than the free space");
    }
    if (n > 0) {
        memcpy(r.buf + r.pending, bytes, static_cast<size_t>(n));
    }
    int32_t before = r.pending + n;
    r.model.pending.push(bytes, static_cast<size_t>(n));

    g_seen.clear();
    pthread_mutex_lock(port_access::table_lock());
    int32_t kept = serial_scan_frames(port_access::cmd_table(), r.buf, before);
    pthread_mutex_unlock(port_access::table_lock());
    r.scans++;

    std::vector<Frame> want;
    uint64_t want_dropped = 0;
    model_scan(r.model, want, want_dropped);

    if (kept < 0 || kept >= RX_BUF_SIZE) {
        fail(r, "pending count out of [0, 2048)");
    }
    if (kept > before) {
        fail(r, "scan returned more bytes than were pending");
    }
    // Frames: same rows, same bytes, same order; whole frames inside the
    // buffer, in buffer order, never overlapping.
    const uintptr_t start = reinterpret_cast<uintptr_t>(r.buf);
    uintptr_t floor = start;
    int64_t handed = 0;
    for (size_t i = 0; i < g_seen.size(); i++) {
        const Seen &s = g_seen[i];
        if (static_cast<size_t>(s.row) >= r.table.rows.size()) {
            fail(r, "handler of a row that is not installed was called");
        }
        if (s.len != r.table.rows[s.row].length) {
            fail(r, "handler got a length other than its row's");
        }
        uintptr_t at = reinterpret_cast<uintptr_t>(s.ptr);
        if (at < floor ||
            at + static_cast<uintptr_t>(s.len) > start + static_cast<uintptr_t>(before)) {
            fail(r, "frame pointer outside the pending bytes, or frames overlap");
        }
        floor = at + static_cast<uintptr_t>(s.len);
        handed += s.len;
    }
    if (g_seen.size() != want.size()) {
        fprintf(stderr, "  library handed over %zu frames, model %zu\n", g_seen.size(),
                want.size());
        for (size_t i = 0; i < g_seen.size() && i < 4; i++) {
            fprintf(stderr, "  library frame %zu: row %d\n", i, g_seen[i].row);
        }
        for (size_t i = 0; i < want.size() && i < 4; i++) {
            fprintf(stderr, "  model frame %zu: row %d\n", i, want[i].row);
        }
        fail(r, "number of frames differs");
    }
    for (size_t i = 0; i < want.size(); i++) {
        if (g_seen[i].row != want[i].row) {
            fprintf(stderr, "  frame %zu: library row %d, model row %d\n", i, g_seen[i].row,
                    want[i].row);
            fail(r, "frame handed to the wrong row");
        }
        if (g_seen[i].bytes != want[i].bytes) {
            dump_bytes("library", g_seen[i].bytes.data(), g_seen[i].bytes.size());
            dump_bytes("model", want[i].bytes.data(), want[i].bytes.size());
            fail(r, "frame bytes differ");
        }
    }
    // Kept bytes: count and content, at the start of the buffer.
    if (static_cast<size_t>(kept) != r.model.pending.size()) {
        fprintf(stderr, "  library kept %d bytes, model %zu\n", kept, r.model.pending.size());
        fail(r, "kept byte count differs");
    }
    if (kept > 0 && memcmp(r.buf, r.model.pending.data(), static_cast<size_t>(kept)) != 0) {
        dump_bytes("library", r.buf, static_cast<size_t>(kept));
        dump_bytes("model", r.model.pending.data(), r.model.pending.size());
        fail(r, "kept bytes differ");
    }
    // Discarded: whatever neither went to a handler nor was kept.
    int64_t dropped = static_cast<int64_t>(before) - kept - handed;
    if (dropped < 0) {
        fail(r, "more bytes handed over and kept than were pending");
    }
    r.lib_discarded += static_cast<uint64_t>(dropped);
    r.model.discarded += want_dropped;
    if (r.lib_discarded != r.model.discarded) {
        fprintf(stderr, "  discarded: library %llu, model %llu\n",
                static_cast<unsigned long long>(r.lib_discarded),
                static_cast<unsigned long long>(r.model.discarded));
        fail(r, "discarded total differs");
    }
    r.pending = kept;
}

// Delivers the bytes of one op: reads of at most the cap and the free
// space, a scan after each.
void deliver(Run &r, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    do {
        int32_t n = RX_BUF_SIZE - r.pending;
        if (r.read_cap > 0 && n > r.read_cap) {
            n = r.read_cap;
        }
        if (static_cast<size_t>(n) > bytes.size() - done) {
            n = static_cast<int32_t>(bytes.size() - done);
        }
        read_and_scan(r, bytes.data() + done, n);
        done += static_cast<size_t>(n);
    } while (done < bytes.size());
}

Run g_run;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    Run &r = g_run;
    r.model = Model{};
    r.pending = 0;
    r.scans = 0;
    r.lib_discarded = 0;
    r.read_cap = 0;
    install(r, decode_table(in));

    size_t streamed = 0;
    std::vector<uint8_t> bytes;
    while (!in.done() && streamed < MAX_STREAM) {
        uint8_t op = in.next();
        size_t arg = op & 31u;
        bytes.clear();
        switch (op >> 5) {
            case 0:
            case 1:
                for (size_t i = 0; i < arg; i++) {
                    bytes.push_back(ALPHA[in.next() & 7]);
                }
                break;
            case 2:
                for (size_t i = 0; i < arg; i++) {
                    bytes.push_back(in.next());
                }
                break;
            case 3: {
                size_t n = arg << 8 | in.next();
                for (size_t i = 0; i < n && !in.done(); i++) {
                    bytes.push_back(ALPHA[in.next() & 7]);
                }
                break;
            }
            case 4: {
                size_t n = (arg << 8 | in.next()) + 1;
                size_t k = (in.next() & 3u) + 1;
                uint8_t pattern[4];
                for (size_t i = 0; i < k; i++) {
                    pattern[i] = ALPHA[in.next() & 7];
                }
                for (size_t i = 0; i < n; i++) {
                    bytes.push_back(pattern[i % k]);
                }
                break;
            }
            case 5: {
                uint8_t body = ALPHA[in.next() & 7];
                if (r.table.rows.empty()) {
                    break;
                }
                const Row &row = r.table.rows[arg % r.table.rows.size()];
                size_t n = row.length < MAX_FRAME_EMIT ? row.length : MAX_FRAME_EMIT;
                for (size_t i = 0; i < n; i++) {
                    bytes.push_back(i == 0 ? row.head : i + 1 == row.length ? row.tail : body);
                }
                break;
            }
            case 6:
                install(r, decode_table(in));
                break;
            default:
                r.read_cap = READ_CAPS[arg % (sizeof READ_CAPS / sizeof READ_CAPS[0])];
                break;
        }
        streamed += bytes.size();
        deliver(r, bytes);
    }
    serial_set_cmd_table(nullptr, 0);
    return 0;
}
