#include "timeline_svg.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "xml_text.h"

namespace vcli {

namespace {

// The page: lane labels on the left, the plot to their right.
const int WIDTH = 1200;
const int LEFT = 150;
const int RIGHT = 40;
const int PLOT = WIDTH - LEFT - RIGHT;  // pixels for the whole recording
const int TOP = 84;                     // first port's header
// A port's rows, top to bottom: header, bus band, silence labels, lanes.
const int HEADER_H = 22;
const int BAND_H = 12;
const int BAND_ROW = 16;
const int SILENCE_ROW = 16;
const int LANE_ROW = 20;
const int MARK_H = 14;
const int PORT_GAP = 12;
const int PORT_H = HEADER_H + BAND_ROW + SILENCE_ROW + LANES * LANE_ROW + PORT_GAP;

// Marks are drawn this many pixels wide at least; ones nearer than that
// merge.
const int MARK_MIN_PX = 2;
// Caps on elements, over all ports: past them marks (bus stretches) merge
// over coarser steps until they fit.
const size_t MAX_MARKS = 3000;
const size_t MAX_BUS_RUNS = 3000;
const size_t MAX_GAPS = 300;
// A silence is shown from this long and this many pixels wide on, and
// labelled with its length when its label fits.
const double GAP_MIN_S = 0.2;
const double GAP_MIN_PX = 6.0;
const double GAP_LABEL_PX = 44.0;

const char *const LANE_CLASS[LANES] = {"command", "reply", "other", "discarded"};
// What a mark of each lane counts, one and many; the plural names the lane.
const char *const LANE_ONE[LANES] = {"command", "reply", "other frame", "discarded byte"};
const char *const LANE_MANY[LANES] = {"commands", "replies", "other frames", "discarded bytes"};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        out.assign(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        // Longer than the buffer: once more at its length, never cut.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// A length of time for a label: ms below a second, fewer decimals as it
// grows.
std::string duration_text(double s) {
    if (s < 1.0) {
        return format("%.0f ms", s * 1000.0);
    }
    if (s < 10.0) {
        return format("%.2f s", s);
    }
    if (s < 100.0) {
        return format("%.1f s", s);
    }
    return format("%.0f s", s);
}

// The scale: seconds to pixels across the plot.
struct Scale {
    double span;  // seconds the plot covers, from 0
    double x(double seconds) const {
        double t = std::min(std::max(seconds, 0.0), span);
        return LEFT + t / span * PLOT;
    }
    // The pixel column a time falls in, 0 to PLOT - 1.
    int column(double seconds) const {
        int c = static_cast<int>(std::floor(std::max(seconds, 0.0) / span * PLOT));
        return std::min(std::max(c, 0), PLOT - 1);
    }
    double column_start(int c) const { return span * c / PLOT; }
};

// Consecutive marks of one lane drawn as one: columns first to last.
struct Run {
    int first;
    int last;
    uint64_t count;
    double from;
    double to;
};

// The marks of a lane of a port: those of the bytes that were waiting at
// the start apart from the others, so the two never merge.
struct LaneRuns {
    int port;
    int lane;
    bool waiting;
    std::vector<Run> runs;
};

size_t lane_index(size_t port, size_t lane, bool waiting) {
    return (port * LANES + lane) * 2 + (waiting ? 1 : 0);
}

// Marks of each lane of each port (waiting or not), in time order.
std::vector<std::vector<double>> lane_times(const TimelineData &data,
                                            std::vector<std::vector<uint32_t>> *counts) {
    size_t lanes = lane_index(data.ports.size(), 0, false);
    std::vector<std::vector<double>> times(lanes);
    std::vector<std::vector<std::pair<double, uint32_t>>> marks(lanes);
    for (const Mark &m : data.marks) {
        if (m.port < 0 || static_cast<size_t>(m.port) >= data.ports.size()) {
            continue;
        }
        marks[lane_index(static_cast<size_t>(m.port), static_cast<size_t>(m.lane), m.waiting)]
            .push_back({m.seconds, m.count});
    }
    counts->assign(lanes, {});
    for (size_t i = 0; i < lanes; i++) {
        std::stable_sort(marks[i].begin(), marks[i].end(),
                         [](const std::pair<double, uint32_t> &a,
                            const std::pair<double, uint32_t> &b) { return a.first < b.first; });
        for (const auto &m : marks[i]) {
            times[i].push_back(m.first);
            (*counts)[i].push_back(m.second);
        }
    }
    return times;
}

// Joins marks at most merge_px columns apart: a mark is drawn at least
// MARK_MIN_PX wide, so with merge_px at that width or more the marks left
// apart keep a pixel of space between them.
std::vector<Run> merge_lane(const Scale &scale, const std::vector<double> &times,
                            const std::vector<uint32_t> &counts, int merge_px) {
    std::vector<Run> runs;
    for (size_t i = 0; i < times.size(); i++) {
        int c = scale.column(times[i]);
        if (!runs.empty() && c - runs.back().last <= merge_px) {
            Run &r = runs.back();
            r.last = std::max(r.last, c);
            r.count += counts[i];
            r.to = times[i];
        } else {
            runs.push_back(Run{c, c, counts[i], times[i], times[i]});
        }
    }
    return runs;
}

std::vector<LaneRuns> mark_runs(const TimelineData &data, const Scale &scale) {
    std::vector<std::vector<uint32_t>> counts;
    std::vector<std::vector<double>> times = lane_times(data, &counts);
    for (int merge_px = MARK_MIN_PX;; merge_px *= 2) {
        std::vector<LaneRuns> all;
        size_t total = 0;
        for (size_t i = 0; i < times.size(); i++) {
            LaneRuns lr{static_cast<int>(i / 2 / LANES), static_cast<int>(i / 2 % LANES),
                        i % 2 == 1, merge_lane(scale, times[i], counts[i], merge_px)};
            total += lr.runs.size();
            all.push_back(std::move(lr));
        }
        if (total <= MAX_MARKS || merge_px >= PLOT) {
            return all;
        }
    }
}

// A stretch of the bus flag in pixel columns.
struct BusRun {
    int port;
    int first;
    int last;
    bool busy;
};

// The flag per column (busy wins over free within a column, so a short
// busy stretch still shows), then runs of equal columns; columns are
// widened step by step while the runs exceed their cap.
std::vector<BusRun> bus_runs(const TimelineData &data, const Scale &scale) {
    std::vector<std::vector<BusSample>> per_port(data.ports.size());
    for (const BusSample &b : data.bus) {
        if (b.port >= 0 && static_cast<size_t>(b.port) < data.ports.size()) {
            per_port[static_cast<size_t>(b.port)].push_back(b);
        }
    }
    for (std::vector<BusSample> &samples : per_port) {
        std::stable_sort(
            samples.begin(), samples.end(),
            [](const BusSample &a, const BusSample &b) { return a.seconds < b.seconds; });
    }
    for (int step = 1;; step *= 2) {
        std::vector<BusRun> runs;
        for (size_t p = 0; p < per_port.size(); p++) {
            const std::vector<BusSample> &samples = per_port[p];
            // 0: not known (before the first sample), 1 free, 2 busy.
            std::vector<int> state(static_cast<size_t>(PLOT / step + 1), 0);
            for (size_t i = 0; i < samples.size(); i++) {
                double from = samples[i].seconds;
                double to = i + 1 < samples.size() ? samples[i + 1].seconds : scale.span;
                if (from >= scale.span) {
                    break;
                }
                int value = samples[i].busy != 0 ? 2 : 1;
                int c0 = scale.column(from) / step;
                // The column holding the stretch's end, unless it ends right
                // at the column's start.
                int c1 = scale.column(to) / step;
                if (c1 > c0 && scale.column_start(c1 * step) >= to) {
                    c1--;
                }
                for (int c = c0; c <= c1; c++) {
                    int &s = state[static_cast<size_t>(c)];
                    s = std::max(s, value);
                }
            }
            for (size_t c = 0; c < state.size(); c++) {
                if (state[c] == 0) {
                    continue;
                }
                int col = static_cast<int>(c) * step;
                bool busy = state[c] == 2;
                if (!runs.empty() && static_cast<size_t>(runs.back().port) == p &&
                    runs.back().busy == busy && runs.back().last + 1 >= col) {
                    runs.back().last = std::min(col + step - 1, PLOT - 1);
                } else {
                    runs.push_back(
                        BusRun{static_cast<int>(p), col, std::min(col + step - 1, PLOT - 1), busy});
                }
            }
        }
        if (runs.size() <= MAX_BUS_RUNS || step >= PLOT) {
            return runs;
        }
    }
}

struct Gap {
    int port;
    double from;
    double to;
    double x0;  // where its rect begins and ends
    double x1;
};

// The pixel columns a run's mark covers, first to last + 1.
struct Span {
    int first;
    int end;
    double from;
    double to;
};

// Silent stretches of each port: no frame and no discarded byte heard,
// from the start, between marks, and up to the end. Each is drawn between
// the marks around it with a pixel to spare on either side, so two
// silences with a mark between them stay apart. The longest ones, at most
// MAX_GAPS.
std::vector<Gap> silences(const TimelineData &data, const Scale &scale,
                          const std::vector<LaneRuns> &runs) {
    std::vector<std::vector<Span>> marked(data.ports.size());
    for (const LaneRuns &lr : runs) {
        for (const Run &r : lr.runs) {
            int width = std::max(r.last - r.first + 1, MARK_MIN_PX);
            marked[static_cast<size_t>(lr.port)].push_back(
                Span{r.first, r.first + width, r.from, r.to});
        }
    }
    std::vector<Gap> gaps;
    for (size_t p = 0; p < marked.size(); p++) {
        std::vector<Span> &spans = marked[p];
        std::sort(spans.begin(), spans.end(),
                  [](const Span &a, const Span &b) { return a.first < b.first; });
        // Where the last silence ended: at the start, then after each mark.
        double after = 0.0;
        double after_x = LEFT;
        auto add = [&](double to, double x1) {
            double from = std::min(std::max(after, 0.0), scale.span);
            to = std::min(std::max(to, 0.0), scale.span);
            if (to - from >= GAP_MIN_S && x1 - after_x >= GAP_MIN_PX) {
                gaps.push_back(Gap{static_cast<int>(p), from, to, after_x, x1});
            }
        };
        for (const Span &sp : spans) {
            add(sp.from, LEFT + sp.first - 1.0);
            after = std::max(after, sp.to);
            after_x = std::max(after_x, LEFT + sp.end + 1.0);
        }
        add(scale.span, LEFT + PLOT);
    }
    if (gaps.size() > MAX_GAPS) {
        std::stable_sort(gaps.begin(), gaps.end(),
                         [](const Gap &a, const Gap &b) { return a.to - a.from > b.to - b.from; });
        gaps.resize(MAX_GAPS);
    }
    return gaps;
}

int port_top(int port) {
    return TOP + port * PORT_H;
}
int band_y(int port) {
    return port_top(port) + HEADER_H;
}
int silence_y(int port) {
    return band_y(port) + BAND_ROW;
}
int lane_y(int port, int lane) {
    return silence_y(port) + SILENCE_ROW + lane * LANE_ROW;
}

// The step of the time axis: 1, 2 or 5 times a power of ten, giving ticks
// about every 100 pixels.
double tick_step(double span) {
    double raw = span / (PLOT / 100.0);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10.0 * power;
}

void axis(std::string *svg, const Scale &scale, int top, int bottom) {
    double step = tick_step(scale.span);
    int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    *svg += format("<g class=\"axis\">\n<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", LEFT,
                   bottom, LEFT + PLOT, bottom);
    for (int i = 0;; i++) {
        double t = i * step;
        if (t > scale.span * (1.0 + 1e-9)) {
            break;
        }
        double x = scale.x(t);
        *svg += format("<line class=\"grid\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x,
                       top, x, bottom);
        *svg += format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", x, bottom, x,
                       bottom + 5);
        *svg += format("<text class=\"tick\" x=\"%.1f\" y=\"%d\">%.*f</text>\n", x, bottom + 18,
                       decimals, t);
    }
    *svg += format(
        "<text class=\"axis-title\" x=\"%d\" y=\"%d\">seconds since the monitor "
        "started</text>\n</g>\n",
        LEFT + PLOT / 2, bottom + 36);
}

// A key for each colour of the picture; waiting: there are marks of bytes
// that were waiting at the start.
void legend(std::string *svg, double y, bool waiting) {
    struct Item {
        const char *swatch;
        const char *text;
    } items[] = {
        {"command", "command"},
        {"reply", "reply"},
        {"other", "other frame"},
        {"discarded", "discarded bytes"},
        {"busy", "bus flag busy"},
        {"free", "bus flag free"},
        {"gap", "silence (no byte heard)"},
        {"waiting", "waiting at start"},
    };
    double x = LEFT;
    *svg += "<g class=\"legend\">\n";
    for (const Item &item : items) {
        if (!waiting && std::string(item.swatch) == "waiting") {
            continue;
        }
        *svg +=
            format("<rect class=\"key %s\" x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\"/>\n",
                   item.swatch, x, y - 10);
        *svg += format("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 16, y, item.text);
        x += 16 + 7.0 * static_cast<double>(std::string(item.text).size()) + 22;
    }
    *svg += "</g>\n";
}

uint64_t lane_total(const std::vector<LaneRuns> &runs, int port, int lane) {
    uint64_t n = 0;
    for (const LaneRuns &lr : runs) {
        if (lr.port == port && lr.lane == lane) {
            for (const Run &r : lr.runs) {
                n += r.count;
            }
        }
    }
    return n;
}

void port_rows(std::string *svg, const TimelineData &data, const std::vector<LaneRuns> &runs,
               int port) {
    std::string totals;
    for (int lane = 0; lane < LANES; lane++) {
        uint64_t n = lane_total(runs, port, lane);
        totals += format("%s%" PRIu64 " %s", lane > 0 ? ", " : "", n,
                         n == 1 ? LANE_ONE[lane] : LANE_MANY[lane]);
    }
    *svg += format("<text class=\"port\" x=\"%d\" y=\"%d\">", LEFT, port_top(port) + 15);
    *svg += xml_text(data.ports[static_cast<size_t>(port)]);
    *svg += format("<tspan class=\"totals\" dx=\"12\">%s</tspan></text>\n", totals.c_str());
    *svg += format("<text class=\"lane-label\" x=\"%d\" y=\"%d\">bus flag</text>\n", LEFT - 8,
                   band_y(port) + BAND_H - 2);
    *svg += format("<text class=\"lane-label\" x=\"%d\" y=\"%d\">silence</text>\n", LEFT - 8,
                   silence_y(port) + 12);
    for (int lane = 0; lane < LANES; lane++) {
        int y = lane_y(port, lane);
        *svg += format("<text class=\"lane-label\" x=\"%d\" y=\"%d\">%s</text>\n", LEFT - 8,
                       y + MARK_H - 2, LANE_MANY[lane]);
        *svg += format("<line class=\"lane\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", LEFT,
                       y + MARK_H / 2, LEFT + PLOT, y + MARK_H / 2);
    }
}

void gap_rects(std::string *svg, const std::vector<Gap> &gaps) {
    for (const Gap &g : gaps) {
        double x0 = g.x0;
        double x1 = g.x1;
        int y = silence_y(g.port);
        int h = SILENCE_ROW + LANES * LANE_ROW - (LANE_ROW - MARK_H);
        std::string length = duration_text(g.to - g.from);
        *svg += format(
            "<rect class=\"gap\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" "
            "data-seconds=\"%.6f\"><title>silence of %s, %.6f s to %.6f s</title></rect>\n",
            x0, y, x1 - x0, h, g.to - g.from, length.c_str(), g.from, g.to);
        if (x1 - x0 >= GAP_LABEL_PX) {
            *svg += format("<text class=\"gap-label\" x=\"%.1f\" y=\"%d\">%s</text>\n",
                           (x0 + x1) / 2, y + 12, length.c_str());
        }
    }
}

void bus_rects(std::string *svg, const std::vector<BusRun> &runs, const Scale &scale) {
    for (const BusRun &r : runs) {
        double from = scale.column_start(r.first);
        double to = std::min(scale.column_start(r.last + 1), scale.span);
        *svg += format(
            "<rect class=\"bus %s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\">"
            "<title>bus %s, %.3f s to %.3f s</title></rect>\n",
            r.busy ? "busy" : "free", LEFT + r.first, band_y(r.port), r.last - r.first + 1, BAND_H,
            r.busy ? "busy" : "free", from, to);
    }
}

void mark_rects(std::string *svg, const std::vector<LaneRuns> &runs) {
    for (const LaneRuns &lr : runs) {
        int y = lane_y(lr.port, lr.lane);
        for (const Run &r : lr.runs) {
            int width = std::max(r.last - r.first + 1, MARK_MIN_PX);
            std::string what = format("%" PRIu64 " %s", r.count,
                                      r.count == 1 ? LANE_ONE[lr.lane] : LANE_MANY[lr.lane]);
            std::string when = r.from == r.to ? format("at %.6f s", r.from)
                                              : format("%.6f s to %.6f s", r.from, r.to);
            *svg += format(
                "<rect class=\"mark %s%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
                "data-count=\"%" PRIu64 "\"><title>%s %s%s</title></rect>\n",
                LANE_CLASS[lr.lane], lr.waiting ? " waiting" : "", LEFT + r.first, y, width, MARK_H,
                r.count, what.c_str(), when.c_str(),
                lr.waiting ? ", waiting in the device when the monitor started" : "");
        }
    }
}

const char STYLE[] =
    "<style>\n"
    "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
    ".title { font-size: 16px; font-weight: bold; }\n"
    ".port { font-weight: bold; }\n"
    ".totals { font-weight: normal; fill: #555; }\n"
    ".lane-label { text-anchor: end; fill: #444; }\n"
    ".tick, .axis-title, .gap-label { text-anchor: middle; }\n"
    ".gap-label { fill: #666; font-size: 11px; }\n"
    ".axis line { stroke: #444; stroke-width: 1; }\n"
    ".axis line.grid { stroke: #e4e4e4; }\n"
    ".lane { stroke: #d8d8d8; stroke-width: 1; }\n"
    ".gap { fill: #f1f1f1; }\n"
    ".command { fill: #1f6fb4; }\n"
    ".reply { fill: #2a9d3c; }\n"
    ".other { fill: #8a5fb8; }\n"
    ".discarded { fill: #d1352b; }\n"
    ".busy { fill: #f08a24; }\n"
    ".free { fill: #cfe3cf; }\n"
    ".waiting { fill: #9a9a9a; }\n"
    "</style>\n";

}  // namespace

std::string timeline_svg(const TimelineData &data) {
    Scale scale{std::max(data.end_seconds, 0.001)};
    std::vector<LaneRuns> runs = mark_runs(data, scale);
    std::vector<BusRun> bus = bus_runs(data, scale);
    std::vector<Gap> gaps = silences(data, scale, runs);

    int ports = static_cast<int>(data.ports.size());
    int axis_y = port_top(ports) + 4;
    int height = axis_y + 48;
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
        "viewBox=\"0 0 %d %d\">\n",
        WIDTH, height, WIDTH, height);
    svg +=
        "<!-- vexo-serial monitor timeline. Marks: rect.mark.command, .reply, .other,\n"
        "     .discarded (and .waiting: bytes waiting in the device at the start),\n"
        "     data-count = frames (discarded: bytes) a mark stands for;\n"
        "     bus flag: rect.bus.busy, rect.bus.free; silences: rect.gap, data-seconds. -->\n";
    svg += STYLE;
    svg += format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", WIDTH,
                  height);
    svg += "<text class=\"title\" x=\"20\" y=\"24\">vexo-serial monitor timeline</text>\n";
    std::string subtitle =
        format("%.3f s recorded on %d port%s", data.end_seconds, ports, ports == 1 ? "" : "s");
    if (data.dropped > 0) {
        subtitle +=
            format("; %" PRIu64 " later events past the recording's cap not shown", data.dropped);
    }
    svg += format("<text x=\"20\" y=\"44\">%s</text>\n", subtitle.c_str());
    bool waiting = false;
    for (const LaneRuns &lr : runs) {
        waiting = waiting || (lr.waiting && !lr.runs.empty());
    }
    legend(&svg, 66, waiting);

    axis(&svg, scale, TOP - 4, axis_y);
    gap_rects(&svg, gaps);
    for (int p = 0; p < ports; p++) {
        port_rows(&svg, data, runs, p);
    }
    bus_rects(&svg, bus, scale);
    mark_rects(&svg, runs);
    svg += "</svg>\n";
    return svg;
}

}  // namespace vcli
