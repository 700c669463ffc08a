// vexo-serial monitor: the frame handler of the watched ports, which
// prints (and records) each frame heard, and the counter lines.
#include <stdio.h>
#include <time.h>
#include <vexo_serial.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_file.h"
#include "monitor_common.h"
#include "monitor_ports.h"
#include "stats_line.h"
#include "timeline.h"

namespace vcli {

// Written before the first port opens, read by the reader threads
// afterwards (pthread_create orders the two).
struct timespec monitor_start;
// Sized once before the first open and never resized: handlers on the
// reader threads read it while later ports are still being opened.
std::vector<std::unique_ptr<Watched>> watched;
// Whether lines carry the port's label (several ports).
bool labelled = false;
// --json: stdout carries JSON objects only.
bool json_output = false;
// --stats or --timeline: frames also go through the library's handler, so
// the port counts them and keeps its bus flag.
bool bus_handler = false;
// --timeline: where the handlers record their frames (null otherwise).
Timeline *recording = nullptr;
// --pcap: where the handlers and the main loop record (null otherwise).
CaptureWriter *capture_out = nullptr;
// Taken around a line's timestamp and its printing, so lines of several
// readers come in the order of their timestamps and never interleave.
std::mutex print_lock;
StatsFormat stats_format = StatsFormat::line;

namespace {

// The lane of a frame: its kind by the default table's rules.
Lane frame_lane(const uint8_t *frame, int32_t len) {
    switch (vexo_frame_kind(frame, len)) {
        case VEXO_FRAME_COMMAND:
            return Lane::command;
        case VEXO_FRAME_REPLY:
            return Lane::reply;
        default:
            return Lane::other;
    }
}

const char *lane_kind(Lane lane) {
    return lane == Lane::command ? "command" : lane == Lane::reply ? "reply" : "frame";
}

uint8_t lane_capture_kind(Lane lane) {
    return lane == Lane::command ? VEXO_CAPTURE_COMMAND
           : lane == Lane::reply ? VEXO_CAPTURE_REPLY
                                 : VEXO_CAPTURE_FRAME;
}

// --pcap: a frame, with its row of the port's table (the monitor's rows,
// which the port has sorted in place).
void record_frame(Watched *w, Lane lane, bool waiting, const uint8_t *frame, int32_t len) {
    int32_t row =
        vexo_match_frame(w->rows.data(), static_cast<int32_t>(w->rows.size()), frame, len);
    capture_out->record(static_cast<uint16_t>(w->index), lane_capture_kind(lane),
                        waiting ? VEXO_CAPTURE_WAITING : 0,
                        row >= 0 ? static_cast<uint16_t>(row) : VEXO_CAPTURE_NO_ROW, frame,
                        static_cast<size_t>(len));
}

// The watched entry of a handler's port: the one whose rows are the
// port's table.
Watched *watched_port() {
    cmd_entry *rows = nullptr;
    serial_get_cmd_table(&rows, nullptr);
    for (const std::unique_ptr<Watched> &w : watched) {
        if (rows != nullptr && w->rows.data() == rows) {
            return w.get();
        }
    }
    return nullptr;
}

// Whether the frame of len bytes the reader of w's port hands over now
// began among the bytes waiting at the start. The port counts the bytes it
// discarded ahead of a frame before the frame's handler runs, so the bytes
// before it are those discarded and those of the frames handed over.
bool began_waiting(Watched *w, vexo_port *port, int32_t len) {
    bool waiting = false;
    if (!w->past_waiting) {
        vexo_stats s;
        s.size = sizeof s;
        uint64_t before = w->frame_bytes;
        if (vexo_port_stats(port, &s) == VEXO_STATS_OK) {
            before += s.discarded;
        }
        waiting = before < w->waiting;
        w->past_waiting = !waiting;
        if (waiting) {
            uint64_t within = w->waiting - before;
            w->waiting_in_frames += within < static_cast<uint64_t>(len) ? within : len;
        }
    }
    w->frame_bytes += static_cast<uint64_t>(len);
    return waiting;
}

}  // namespace

// --pcap: the port's bus flag, when it changed since the last record.
void record_bus_flag(Watched *w, vexo_port *port) {
    int flag = vexo_port_bus_status(port);
    if (w->recorded_flag.exchange(flag) != flag) {
        uint8_t value = static_cast<uint8_t>(flag);
        capture_out->record(static_cast<uint16_t>(w->index), VEXO_CAPTURE_BUS, 0,
                            VEXO_CAPTURE_NO_ROW, &value, 1);
    }
}

void record_gone(const Watched *w) {
    record_went_away(capture_out, static_cast<uint16_t>(w->index));
}

double origin_seconds() {
    return static_cast<double>(monitor_start.tv_sec) +
           static_cast<double>(monitor_start.tv_nsec) / 1e9;
}

long long micros_since_start() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) - monitor_start.tv_sec) * 1000000LL +
           (now.tv_nsec - monitor_start.tv_nsec) / 1000;
}

// Runs on the reader thread of one of the ports, one frame at a time per
// port (rows are at most MONITOR_MAX_FRAME bytes long): one line, flushed, and
// with --timeline the frame and the bus flag after it recorded.
int32_t on_frame(uint8_t *frame, int32_t len) {
    if (len <= 0 || len > MONITOR_MAX_FRAME) {
        return 0;
    }
    vexo_port *port = vexo_current_port();
    Watched *w = watched_port();
    if (w == nullptr) {
        return 0;
    }
    bool waiting = began_waiting(w, port, len);
    if (bus_handler) {
        vexo_cmd_callback(frame, len);
    }
    char hex[2 * MONITOR_MAX_FRAME + 1];
    charArrayToHexString(hex, frame, len);
    hex[2 * len] = '\0';
    Lane lane = frame_lane(frame, len);
    const char *kind = lane_kind(lane);
    if (capture_out != nullptr) {
        record_frame(w, lane, waiting, frame, len);
        record_bus_flag(w, port);
    }
    std::lock_guard<std::mutex> lock(print_lock);
    long long us = micros_since_start();
    const char *mark = waiting ? " waiting-at-start" : "";
    if (json_output) {
        printf(
            "{\"type\":\"frame\",\"seconds\":%lld.%06lld,\"device\":%s,\"kind\":\"%s\","
            "\"hex\":\"%s\",\"waiting_at_start\":%s}\n",
            us / 1000000, us % 1000000, json_string(w->label).c_str(), kind, hex,
            waiting ? "true" : "false");
    } else if (labelled) {
        printf("%lld.%06lld %s %s %s%s\n", us / 1000000, us % 1000000, w->label.c_str(), kind, hex,
               mark);
    } else {
        printf("%lld.%06lld %s %s%s\n", us / 1000000, us % 1000000, kind, hex, mark);
    }
    fflush(stdout);
    if (recording != nullptr) {
        recording->frame(w->index, static_cast<double>(us) / 1e6, lane, waiting);
        recording->bus_flag(w->index, [port] { return vexo_port_bus_status(port); });
    }
    return 0;
}

// One counter line for each port, together.
void print_stats() {
    std::lock_guard<std::mutex> lock(print_lock);
    double seconds = static_cast<double>(micros_since_start()) / 1e6;
    for (const std::unique_ptr<Watched> &w : watched) {
        vexo_stats s;
        s.size = sizeof s;
        if (vexo_port_stats(w->port.load(), &s) == VEXO_STATS_OK) {
            std::string line =
                stats_line(w->label, seconds, s, w->rows.data(), static_cast<int>(w->rows.size()));
            if (json_output) {
                printf("%s\n", json_typed("stats", stats_render(line, StatsFormat::json)).c_str());
            } else {
                printf("%s\n", stats_render(line, stats_format).c_str());
            }
        }
    }
    fflush(stdout);
}

}  // namespace vcli
