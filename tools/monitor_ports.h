// vexo-serial monitor (without --raw): the ports it watches, each with a
// port of the library whose frame handler prints what it hears, and what
// that handler and the monitor's main loop share.
#ifndef VEXO_TOOLS_MONITOR_PORTS_H
#define VEXO_TOOLS_MONITOR_PORTS_H

#include <stdint.h>
#include <time.h>
#include <vexo_serial.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_args.h"
#include "stats_line.h"

namespace vcli {

class CaptureWriter;
class RawTty;
class Timeline;

// The longest frame a row of the default table can describe.
const int32_t MONITOR_MAX_FRAME = 2048;

// One monitored port. label, index, rows and waiting are set before the
// port opens and never change while it is open (its reader thread starts
// after them); the port opens with rows installed, so its handler finds
// the entry by its rows before the open has returned the handle.
struct Watched {
    std::string label;
    int index = 0;  // its place among the DEVICEs, and in the timeline
    // The monitor's command table for this port alone: the port sorts its
    // rows in place and uses them by reference until it closes.
    std::vector<cmd_entry> rows;
    std::atomic<vexo_port *> port{nullptr};
    // The bytes that were waiting in the device's input when the monitor
    // started (0 with --flush, after a reopen, or when they could not be
    // counted): the port's reader scans them first.
    uint64_t waiting = 0;
    // The reader thread's own: bytes of the frames handed over since the
    // open, and whether they have passed the waiting ones.
    uint64_t frame_bytes = 0;
    bool past_waiting = false;
    // Of the waiting bytes, those the frames that began among them took
    // (written by the reader thread, read by the timeline's sampler).
    std::atomic<uint64_t> waiting_in_frames{0};
    // --pcap: the bus flag last recorded (-1: none yet), by the reader
    // thread after a frame and by the main loop's look every 0.1 s.
    std::atomic<int> recorded_flag{-1};
    // --reopen, while the device is away (the main thread's): when its
    // path, there again, is next tried, the pause after a failed try, and
    // whether the monitor has said it cannot be opened.
    double next_open = 0;
    double retry_s = 0;
    bool said_unopenable = false;
};

// Written before the first port opens, read by the reader threads
// afterwards (pthread_create orders the two).
extern struct timespec monitor_start;
// Sized once before the first open and never resized: handlers on the
// reader threads read it while later ports are still being opened.
extern std::vector<std::unique_ptr<Watched>> watched;
// Whether lines carry the port's label (several ports).
extern bool labelled;
// --json: stdout carries JSON objects only.
extern bool json_output;
// --stats or --timeline: frames also go through the library's handler, so
// the port counts them and keeps its bus flag.
extern bool bus_handler;
// --timeline: where the handlers record their frames (null otherwise).
extern Timeline *recording;
// --pcap: where the handlers and the main loop record (null otherwise).
extern CaptureWriter *capture_out;
// Taken around a line's timestamp and its printing, so lines of several
// readers come in the order of their timestamps and never interleave.
extern std::mutex print_lock;
// --stats-format.
extern StatsFormat stats_format;
// --reopen: whether a port whose device went away is opened again, and
// with what options.
extern bool reopen_ports;
extern vexo_port_options reopen_options;

// The handler of every row of a watched port's table (monitor_frames.cpp):
// runs on the port's reader thread, prints the frame's line and records it.
int32_t on_frame(uint8_t *frame, int32_t len);
// One counter line for each port, together.
void print_stats();
// --pcap: the port's bus flag, when it changed since the last record; and
// a record of w's device going away.
void record_bus_flag(Watched *w, vexo_port *port);
void record_gone(const Watched *w);
// monitor_start in seconds of CLOCK_MONOTONIC, and the micros since it.
double origin_seconds();
long long micros_since_start();

// The ports' life (monitor_loop.cpp). Opens w's device with the monitor's
// table installed before its reader scans a byte; null while it cannot.
vexo_port *open_port(Watched *w);
// Right before the port opens: with flush, drops what waits in the input
// of device, otherwise counts it (on tty, kept open by the caller until the
// port has the device).
uint64_t waiting_input(RawTty *tty, const std::string &device, long baud, const LineFormat &format,
                       bool flush);
// Waits for SIGINT, SIGTERM, the end of duration (0: none) or a device that
// goes away, printing the counters every stats_period seconds meanwhile
// (0: never). The port that went away, or null.
const Watched *run_until_stopped(double duration, double stats_period);
// --pcap: closes the capture (nothing without one); false, said on
// stderr, when its file could not take it all.
bool finish_capture(CaptureWriter *pcap, const std::string &path);
void close_all();

}  // namespace vcli

#endif  // VEXO_TOOLS_MONITOR_PORTS_H
