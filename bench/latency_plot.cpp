// Draws the round-trip latencies that bench_roundtrip wrote with
// --latencies as one SVG picture: for each method the share of its
// exchanges done within a latency (the empirical CDF) on a log latency
// axis, the median, p99 and slowest exchange marked on its line, and the
// stall limit as a red dashed line. Reads the tab-separated file and writes
// SVG text; nothing else needed but CLI11 for the command line and the
// tool's XML escaper (tools/xml_text.h).
//
//   latency_plot LATENCIES.tsv OUT.svg [--methods a,b,...]
//
// Without --methods it draws the rows that are not references (library,
// raw, libmodbus), in the file's order.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "xml_text.h"

namespace {

using vbench::percentile;

struct Series {
    std::string key;
    std::string title;
    bool reference = false;
    std::vector<double> us;  // sorted once read
    double median = 0, p99 = 0, max = 0;
};

struct Run {
    int rounds = 0;
    int per_round = 0;
    int stall_ms = 0;
    std::vector<Series> series;

    Series *find(const std::string &key) {
        for (Series &s : series) {
            if (s.key == key) {
                return &s;
            }
        }
        return nullptr;
    }
};

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(sep, start);
        out.push_back(
            line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

bool read_run(const char *path, Run *run) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "latency_plot: cannot read %s\n", path);
        return false;
    }
    std::string line;
    size_t line_no = 0;
    while (std::getline(in, line)) {
        line_no++;
        std::vector<std::string> f = split(line, '\t');
        if (line.empty() || line.rfind("# ", 0) == 0 || f[0] == "method") {
            continue;
        }
        if (f[0] == "#rounds" && f.size() >= 2) {
            run->rounds = atoi(f[1].c_str());
        } else if (f[0] == "#per_round" && f.size() >= 2) {
            run->per_round = atoi(f[1].c_str());
        } else if (f[0] == "#stall_ms" && f.size() >= 2) {
            run->stall_ms = atoi(f[1].c_str());
        } else if (f[0] == "#method" && f.size() >= 4) {
            Series s;
            s.key = f[1];
            s.reference = f[2] == "1";
            s.title = f[3];
            run->series.push_back(s);
        } else if (f[0][0] == '#') {
            continue;
        } else {
            Series *s = f.size() == 3 ? run->find(f[0]) : nullptr;
            char *end = nullptr;
            double v = s != nullptr ? strtod(f[2].c_str(), &end) : 0;
            if (s == nullptr || end == f[2].c_str() || !(v > 0)) {
                fprintf(stderr, "latency_plot: %s:%zu: not a latency line: %s\n", path, line_no,
                        line.c_str());
                return false;
            }
            s->us.push_back(v);
        }
    }
    return true;
}

// "119 µs", "4.26 ms", "1.20 s": three significant digits.
std::string duration(double us) {
    const char *unit = "µs";
    double v = us;
    if (us >= 1e6) {
        unit = "s";
        v = us / 1e6;
    } else if (us >= 1e3) {
        unit = "ms";
        v = us / 1e3;
    }
    char buf[32];
    snprintf(buf, sizeof buf, v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s", v, unit);
    return buf;
}

// A tick's label: "50 µs", "2 ms", "1 s".
std::string tick_label(double us) {
    char buf[32];
    if (us >= 1e6) {
        snprintf(buf, sizeof buf, "%g s", us / 1e6);
    } else if (us >= 1e3) {
        snprintf(buf, sizeof buf, "%g ms", us / 1e3);
    } else {
        snprintf(buf, sizeof buf, "%g µs", us);
    }
    return buf;
}

// The 1-2-5 value at or below v, or at or above it.
double nice_floor(double v) {
    double decade = pow(10, floor(log10(v)));
    for (double m : {5.0, 2.0, 1.0}) {
        if (m * decade <= v * (1 + 1e-9)) {
            return m * decade;
        }
    }
    return decade;
}

double nice_ceil(double v) {
    double decade = pow(10, floor(log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * decade >= v * (1 - 1e-9)) {
            return m * decade;
        }
    }
    return 10 * decade;
}

const char *colour(const std::string &key, size_t index) {
    if (key == "library") {
        return "#1f5fbf";
    }
    if (key == "raw") {
        return "#e07b00";
    }
    if (key == "libmodbus") {
        return "#2a9d3a";
    }
    static const char *const others[] = {"#8e44ad", "#8c564b", "#17a2b8", "#7f7f7f"};
    return others[index % (sizeof others / sizeof others[0])];
}

// The plot area and its two axes: latency (log) across, share up.
struct Frame {
    double left = 80, top = 78, right = 0, bottom = 0;
    double log_lo = 0, log_hi = 1;

    double x(double us) const {
        return left + (log10(us) - log_lo) / (log_hi - log_lo) * (right - left);
    }
    double y(double share) const { return bottom - share * (bottom - top); }
};

void marker_circle(FILE *f, double x, double y, const char *fill) {
    fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"%s\" stroke=\"#fff\"/>\n", x, y,
            fill);
}

void marker_diamond(FILE *f, double x, double y, const char *fill) {
    fprintf(f, "<path d=\"M%.1f %.1fl5.5 5.5l-5.5 5.5l-5.5 -5.5z\" fill=\"%s\" stroke=\"#fff\"/>\n",
            x, y - 5.5, fill);
}

void marker_cross(FILE *f, double x, double y, const char *stroke) {
    fprintf(f,
            "<path d=\"M%.1f %.1fl9 9m0 -9l-9 9\" stroke=\"%s\" stroke-width=\"2.2\" "
            "fill=\"none\"/>\n",
            x - 4.5, y - 4.5, stroke);
}

// The share of exchanges done within each pixel column's latency, as a
// staircase from the fastest exchange (share 0) to the slowest (share 1).
void draw_cdf(FILE *f, const Frame &fr, const Series &s, const char *stroke) {
    const std::vector<double> &v = s.us;
    double n = static_cast<double>(v.size());
    double x0 = fr.x(v.front());
    double x1 = fr.x(v.back());
    fprintf(f,
            "<path fill=\"none\" stroke=\"%s\" stroke-width=\"2.2\" stroke-linejoin=\"round\" "
            "d=\"M%.1f %.1f",
            stroke, x0, fr.y(0));
    double last_y = fr.y(0);
    for (double px = floor(x0) + 1; px < x1; px += 1) {
        double us =
            pow(10, fr.log_lo + (px - fr.left) / (fr.right - fr.left) * (fr.log_hi - fr.log_lo));
        double share =
            static_cast<double>(std::upper_bound(v.begin(), v.end(), us) - v.begin()) / n;
        double y = fr.y(share);
        if (fabs(y - last_y) >= 0.05) {
            fprintf(f, "H%.1fV%.1f", px, y);
            last_y = y;
        }
    }
    fprintf(f, "H%.1fV%.1f\"/>\n", x1, fr.y(1));
}

bool draw(const Run &run, const std::vector<const Series *> &shown, const char *path) {
    double lo = shown.front()->us.front();
    double hi = shown.front()->max;
    for (const Series *s : shown) {
        lo = std::min(lo, s->us.front());
        hi = std::max(hi, s->max);
    }
    double stall_us = run.stall_ms * 1000.0;
    if (stall_us > 0) {
        hi = std::max(hi, stall_us);
    }
    lo = nice_floor(lo * 0.95);
    hi = nice_ceil(hi * 1.2);

    const double width = 960;
    Frame fr;
    fr.right = width - 36;
    fr.bottom = 470;
    fr.log_lo = log10(lo);
    fr.log_hi = log10(hi);
    const double legend_top = fr.bottom + 78;
    const double row = 24;
    const double height = legend_top + row * static_cast<double>(shown.size() + 1) + 16;

    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        fprintf(stderr, "latency_plot: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "viewBox=\"0 0 %.0f %.0f\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" "
            "font-size=\"13\" fill=\"#222\">\n",
            width, height, width, height);
    fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");

    // Title and what was measured.
    fprintf(f,
            "<text x=\"%.0f\" y=\"28\" font-size=\"18\" font-weight=\"bold\">Round-trip latency: "
            "request, echo and reply over the virtual bus</text>\n",
            fr.left);
    size_t n = shown.front()->us.size();
    fprintf(f,
            "<text x=\"%.0f\" y=\"50\" fill=\"#555\">%d rounds of %d exchanges per method, "
            "interleaved (%zu each); the station answers at once. Latency axis logarithmic."
            "</text>\n",
            fr.left, run.rounds, run.per_round, n);

    // Grid and axes: a line every 10 %, the latency's 1-2-5 steps.
    fprintf(f, "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n");
    for (int p = 0; p <= 100; p += 10) {
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", fr.left,
                fr.y(p / 100.0), fr.right, fr.y(p / 100.0));
    }
    fprintf(f, "</g>\n");
    double per_decade = (fr.right - fr.left) / (fr.log_hi - fr.log_lo);
    for (int e = static_cast<int>(floor(fr.log_lo)); e <= static_cast<int>(ceil(fr.log_hi)); e++) {
        for (int m = 1; m <= 9; m++) {
            double us = m * pow(10, e);
            if (us < lo * (1 - 1e-9) || us > hi * (1 + 1e-9)) {
                continue;
            }
            double x = fr.x(us);
            bool step = m == 1 || m == 2 || m == 5;
            if (step) {
                fprintf(f,
                        "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n",
                        x, fr.top, x, fr.bottom, m == 1 ? "#c8c8c8" : "#e4e4e4");
            }
            fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#444\"/>\n",
                    x, fr.bottom, x, fr.bottom + (step ? 6 : 3));
            if (m == 1 || (step && per_decade >= 150)) {
                fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x,
                        fr.bottom + 21, tick_label(us).c_str());
            }
        }
    }
    for (int p = 0; p <= 100; p += 10) {
        fprintf(f,
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" dominant-baseline=\"middle\">%d"
                "</text>\n",
                fr.left - 8, fr.y(p / 100.0), p);
    }
    fprintf(f,
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
            "stroke=\"#444\"/>\n",
            fr.left, fr.top, fr.right - fr.left, fr.bottom - fr.top);
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">latency of one exchange, "
            "from the call to its return</text>\n",
            (fr.left + fr.right) / 2, fr.bottom + 44);
    fprintf(f,
            "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">"
            "exchanges done within that latency (%%)</text>\n",
            fr.left - 48, (fr.top + fr.bottom) / 2);

    // The median and p99 levels.
    for (double share : {0.5, 0.99}) {
        fprintf(f,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
                "stroke-dasharray=\"2 3\"/>\n",
                fr.left, fr.y(share), fr.right, fr.y(share));
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#666\">%s</text>\n",
                fr.left + 6, fr.y(share) + (share > 0.9 ? 13 : -4), share > 0.9 ? "p99" : "median");
    }

    // The stall limit.
    const Series *library = nullptr;
    for (const Series *s : shown) {
        if (s->key == "library") {
            library = s;
        }
    }
    bool stalled = library != nullptr && stall_us > 0 && library->max > stall_us;
    if (stall_us > 0) {
        double x = fr.x(stall_us);
        fprintf(f,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#d62728\" "
                "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
                x, fr.top, x, fr.bottom);
        fprintf(f,
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"12\" "
                "fill=\"#d62728\">stall limit %s</text>\n",
                x, fr.top - 8, tick_label(stall_us).c_str());
    }
    if (stalled) {
        fprintf(f,
                "<text x=\"%.1f\" y=\"28\" text-anchor=\"end\" font-size=\"15\" "
                "font-weight=\"bold\" fill=\"#d62728\">STALL: library %s</text>\n",
                fr.right, duration(library->max).c_str());
    }

    // The lines, then their marks on top.
    for (size_t i = 0; i < shown.size(); i++) {
        draw_cdf(f, fr, *shown[i], colour(shown[i]->key, i));
    }
    // The first method's marks last, on top where they meet another's.
    for (size_t i = shown.size(); i-- > 0;) {
        const Series &s = *shown[i];
        const char *c = colour(s.key, i);
        marker_circle(f, fr.x(s.median), fr.y(0.5), c);
        marker_diamond(f, fr.x(s.p99), fr.y(0.99), c);
        marker_cross(f, fr.x(s.max), fr.y(1), c);
    }

    // Legend: one row a method with its figures, then the marks' key.
    for (size_t i = 0; i < shown.size(); i++) {
        const Series &s = *shown[i];
        const char *c = colour(s.key, i);
        double y = legend_top + row * static_cast<double>(i);
        fprintf(f,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                "stroke-width=\"3\"/>\n",
                fr.left, y, fr.left + 30, y, c);
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\">%s</text>\n",
                fr.left + 40, y, vcli::xml_text(s.title).c_str());
        bool over = stall_us > 0 && s.max > stall_us;
        const std::string figures[][2] = {
            {"median", duration(s.median)}, {"p99", duration(s.p99)}, {"slowest", duration(s.max)}};
        for (size_t k = 0; k < 3; k++) {
            bool red = k == 2 && over;
            fprintf(f,
                    "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\">%s <tspan "
                    "font-weight=\"bold\"%s>%s</tspan></text>\n",
                    fr.left + 400 + 140 * static_cast<double>(k), y, figures[k][0].c_str(),
                    red ? " fill=\"#d62728\"" : "", figures[k][1].c_str());
        }
    }
    double y = legend_top + row * static_cast<double>(shown.size());
    double x = fr.left;
    marker_circle(f, x + 6, y, "#666");
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\" fill=\"#555\">median"
            "</text>\n",
            x + 16, y);
    marker_diamond(f, x + 86, y, "#666");
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\" fill=\"#555\">p99"
            "</text>\n",
            x + 96, y);
    marker_cross(f, x + 146, y, "#666");
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\" fill=\"#555\">slowest "
            "exchange</text>\n",
            x + 156, y);
    if (stall_us > 0) {
        fprintf(f,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#d62728\" "
                "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
                x + 300, y, x + 330, y);
        fprintf(f,
                "<text x=\"%.1f\" y=\"%.1f\" dominant-baseline=\"middle\" fill=\"#555\">a library "
                "exchange slower than this is a stall (the bench fails)</text>\n",
                x + 340, y);
    }
    fprintf(f, "</svg>\n");
    bool ok = fflush(f) == 0 && ferror(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "latency_plot: writing %s failed\n", path);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string in;
    std::string out;
    std::string methods;
    CLI::App app{"Draws bench_roundtrip's per-exchange latencies as one SVG picture.",
                 "latency_plot"};
    app.add_option("LATENCIES.tsv", in, "bench_roundtrip --latencies's file")->required();
    app.add_option("OUT.svg", out, "the picture")->required();
    app.add_option("--methods", methods,
                   "the methods to draw, comma-separated (default: the rows that are not "
                   "references)");
    int code = vbench::parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    Run run;
    if (!read_run(in.c_str(), &run)) {
        return 1;
    }
    std::vector<const Series *> shown;
    if (methods.empty()) {
        for (const Series &s : run.series) {
            if (!s.reference) {
                shown.push_back(&s);
            }
        }
    } else {
        for (const std::string &key : split(methods, ',')) {
            const Series *s = run.find(key);
            if (s == nullptr) {
                fprintf(stderr, "latency_plot: %s has no method %s\n", in.c_str(), key.c_str());
                return 1;
            }
            shown.push_back(s);
        }
    }
    for (Series &s : run.series) {
        std::sort(s.us.begin(), s.us.end());
        if (!s.us.empty()) {
            s.median = percentile(s.us, 50);
            s.p99 = percentile(s.us, 99);
            s.max = s.us.back();
        }
    }
    shown.erase(
        std::remove_if(shown.begin(), shown.end(), [](const Series *s) { return s->us.empty(); }),
        shown.end());
    if (shown.empty()) {
        fprintf(stderr, "latency_plot: %s holds no latencies to draw\n", in.c_str());
        return 1;
    }
    return draw(run, shown, out.c_str()) ? 0 : 1;
}
