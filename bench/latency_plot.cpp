// Draws the round-trip latencies that bench_roundtrip wrote with
// --latencies as one SVG picture: for each method that is not a reference
// row (library, raw, libmodbus, in the file's order) the share of its
// exchanges done within a latency (the empirical CDF) on a log latency
// axis, the median, p99 and slowest exchange marked on its line, and the
// stall limit as a red dashed line. Reads the tab-separated file and writes
// SVG text; nothing else needed but CLI11 for the command line and the
// tool's XML escaper (tools/xml_text.h).
//
//   latency_plot LATENCIES.tsv OUT.svg
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "figures.h"
#include "xml_text.h"

namespace {

using vbench::percentile;
using vbench::strf;

// One method's measurements. read_run fills key, title, reference and us; main then sorts us and
// derives median, p99 and max, which draw relies on.
struct Series {
    std::string key;
    std::string title;
    bool reference = false;
    std::vector<double> us;  // sorted once read
    double median = 0, p99 = 0, max = 0;
};

// The header figures stay 0 when the file lacks their lines; with stall_ms 0, draw leaves out the
// stall limit.
struct Run {
    int rounds = 0;
    int per_round = 0;
    int stall_ms = 0;
    std::vector<Series> series;
};

// Splits each line at tabs and goes by the first field: known # names set the run's figures or add
// a Series, other # names are passed over, and the rest must be a latency of a method already
// declared. A #method line therefore has to precede its data. A bad data line ends the read with
// false and leaves run partly filled.
bool read_run(const char *path, Run *run) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "latency_plot: cannot read %s\n", path);
        return false;
    }
    std::string line;
    for (size_t line_no = 1; std::getline(in, line); line_no++) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
        }
        // The empty test comes first because an empty line yields no fields, so there would be no
        // f[0] to look at.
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
            run->series.push_back({f[1], f[3], f[2] == "1", {}});
        } else if (f[0][0] != '#') {
            auto s = std::find_if(run->series.begin(), run->series.end(),
                                  [&](const Series &x) { return x.key == f[0]; });
            char *end = nullptr;
            // end stays null when the line has not exactly three fields or names an unknown
            // method, so those cases fail the same test as text that is no number. !(v > 0) turns
            // away NaN as well as zero and negatives, which have no place on a log axis.
            double v = f.size() == 3 && s != run->series.end() ? strtod(f[2].c_str(), &end) : 0;
            if (end == nullptr || end == f[2].c_str() || !(v > 0)) {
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
    // The unit is picked first, then the decimals from the scaled value: 12345 becomes 12.3 ms and
    // 250000 becomes 250 ms.
    const char *unit = us >= 1e6 ? "s" : us >= 1e3 ? "ms" : "µs";
    double v = us >= 1e6 ? us / 1e6 : us >= 1e3 ? us / 1e3 : us;
    return strf(v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s", v, unit);
}

// A tick's label: "50 µs", "2 ms", "1 s".
std::string tick_label(double us) {
    return us >= 1e6   ? strf("%g s", us / 1e6)
           : us >= 1e3 ? strf("%g ms", us / 1e3)
                       : strf("%g µs", us);
}

// The 1-2-5 value at or below v (up false), or at or above it.
double nice(double v, bool up) {
    // The power of ten at or below v, which must be above 0. For 37 it is 10, giving 20 downwards
    // and 50 upwards; 70 goes up to 100 by the 10.0 step. The 1e-9 slack keeps a value already on
    // a step there despite rounding in log10 and pow.
    double decade = pow(10, floor(log10(v)));
    if (up) {
        for (double m : {1.0, 2.0, 5.0, 10.0}) {
            if (m * decade >= v * (1 - 1e-9)) {
                return m * decade;
            }
        }
        return 10 * decade;
    }
    for (double m : {5.0, 2.0, 1.0}) {
        if (m * decade <= v * (1 + 1e-9)) {
            return m * decade;
        }
    }
    return decade;
}

// Fixed by key, so a method keeps its colour whichever others are drawn; keys other than library
// and raw share the green.
const char *colour(const std::string &key) {
    return key == "library" ? "#1f5fbf" : key == "raw" ? "#e07b00" : "#2a9d3a";
}

// The plot area and its two axes: latency (log) across, share up.
struct Frame {
    double left = 80, top = 78, right = 0, bottom = 0;
    double log_lo = 0, log_hi = 1;

    // Equal ratios take equal widths: with 10 to 1000 µs across 80 to 924, 100 µs lands in the
    // middle at 502. Needs us above 0 and log_hi different from log_lo.
    double x(double us) const {
        return left + (log10(us) - log_lo) / (log_hi - log_lo) * (right - left);
    }
    // SVG's y grows downwards, so a larger share gives a smaller y: with bottom 470 and top 78,
    // share 0.5 is at 274.
    double y(double share) const { return bottom - share * (bottom - top); }
};

// An SVG line from (x1, y1) to (x2, y2) with the given attributes.
void line(FILE *f, double x1, double y1, double x2, double y2, const char *attributes) {
    // attributes follows the last quote directly, so a non-empty one must begin with a space.
    fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"%s/>\n", x1, y1, x2, y2,
            attributes);
}

// SVG text at (x, y) with the given attributes.
void text(FILE *f, double x, double y, const char *attributes, const std::string &content) {
    // content goes out as it is, since the legend passes tspan markup through here; text from the
    // input file has to be escaped by the caller.
    fprintf(f, "<text x=\"%.1f\" y=\"%.1f\"%s>%s</text>\n", x, y, attributes, content.c_str());
}

void marker_circle(FILE *f, double x, double y, const char *fill) {
    fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"%s\" stroke=\"#fff\"/>\n", x, y,
            fill);
}

void marker_diamond(FILE *f, double x, double y, const char *fill) {
    // Starts at the top corner, 5.5 above the centre, and goes by relative steps to the right,
    // bottom and left ones, so (x, y) is the centre, as for the circle.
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
    // v must be sorted and not empty: front and back give the ends, and upper_bound relies on the
    // order. Going by pixel column bounds the path's length by the plot's width, however many
    // exchanges there are.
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
        // The inverse of Frame::x gives the column's latency. upper_bound then counts the values
        // at or below it: of 10, 20, 20, 40 at 20 that is 3, a share of 0.75.
        double us =
            pow(10, fr.log_lo + (px - fr.left) / (fr.right - fr.left) * (fr.log_hi - fr.log_lo));
        double share =
            static_cast<double>(std::upper_bound(v.begin(), v.end(), us) - v.begin()) / n;
        double y = fr.y(share);
        // Coordinates are printed to a tenth, so smaller rises would hardly show. The comparison
        // is with the last level drawn, not the last column, so slow rises add up until they are
        // drawn.
        if (fabs(y - last_y) >= 0.05) {
            fprintf(f, "H%.1fV%.1f", px, y);
            last_y = y;
        }
    }
    fprintf(f, "H%.1fV%.1f\"/>\n", x1, fr.y(1));
}

// The grid and the axes: a line every 10 %, the latency's 1-2-5 steps.
void draw_axes(FILE *f, const Frame &fr, double lo, double hi) {
    fprintf(f, "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n");
    for (int p = 0; p <= 100; p += 10) {
        line(f, fr.left, fr.y(p / 100.0), fr.right, fr.y(p / 100.0), "");
    }
    fprintf(f, "</g>\n");
    // The width of a decade decides the labels: 844 pixels over 3 decades is 281 each, enough to
    // label 1, 2 and 5, while over 6 decades it is 141 and only powers of ten get one.
    double per_decade = (fr.right - fr.left) / (fr.log_hi - fr.log_lo);
    for (int e = static_cast<int>(floor(fr.log_lo)); e <= static_cast<int>(ceil(fr.log_hi)); e++) {
        for (int m = 1; m <= 9; m++) {
            double us = m * pow(10, e);
            // The decades tried reach past both ends of the axis, so steps outside it are dropped
            // here; the slack keeps a tick that lies exactly on an end.
            if (us < lo * (1 - 1e-9) || us > hi * (1 + 1e-9)) {
                continue;
            }
            double x = fr.x(us);
            bool step = m == 1 || m == 2 || m == 5;
            if (step) {
                line(f, x, fr.top, x, fr.bottom,
                     m == 1 ? " stroke=\"#c8c8c8\"" : " stroke=\"#e4e4e4\"");
            }
            line(f, x, fr.bottom, x, fr.bottom + (step ? 6 : 3), " stroke=\"#444\"");
            if (m == 1 || (step && per_decade >= 150)) {
                text(f, x, fr.bottom + 21, " text-anchor=\"middle\"", tick_label(us));
            }
        }
    }
    for (int p = 0; p <= 100; p += 10) {
        text(f, fr.left - 8, fr.y(p / 100.0), " text-anchor=\"end\" dominant-baseline=\"middle\"",
             std::to_string(p));
    }
    fprintf(f,
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
            "stroke=\"#444\"/>\n",
            fr.left, fr.top, fr.right - fr.left, fr.bottom - fr.top);
    text(f, (fr.left + fr.right) / 2, fr.bottom + 44, " text-anchor=\"middle\"",
         "latency of one exchange, from the call to its return");
    fprintf(f,
            "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">"
            "exchanges done within that latency (%%)</text>\n",
            fr.left - 48, (fr.top + fr.bottom) / 2);
    // The median and p99 levels.
    for (double share : {0.5, 0.99}) {
        line(f, fr.left, fr.y(share), fr.right, fr.y(share),
             " stroke=\"#888\" stroke-dasharray=\"2 3\"");
        // The p99 level is only about 4 pixels below the frame's top, too close for a label above
        // it, so that label goes under its line and the median's over.
        text(f, fr.left + 6, fr.y(share) + (share > 0.9 ? 13 : -4),
             " font-size=\"11\" fill=\"#666\"", share > 0.9 ? "p99" : "median");
    }
}

// Fits the axis to the data, then writes the elements in painting order, as later SVG elements
// cover earlier ones. shown must hold at least one Series, each sorted, non-empty and with its
// figures set. Returns false when the file cannot be opened or written.
bool draw(const Run &run, const std::vector<const Series *> &shown, const char *path) {
    double lo = shown.front()->us.front();
    double hi = shown.front()->max;
    for (const Series *s : shown) {
        lo = std::min(lo, s->us.front());
        hi = std::max(hi, s->max);
    }
    double stall_us = run.stall_ms * 1000.0;
    // Widening hi keeps the limit inside the frame when every exchange was far faster.
    if (stall_us > 0) {
        hi = std::max(hi, stall_us);
    }
    // The margins keep the curves off the sides, and nice puts both ends on a tick: 110 to 4260 µs
    // becomes 100 to 10000. Even a lone value gets a range (100 gives 50 to 200), so Frame::x does
    // not divide by zero.
    lo = nice(lo * 0.95, false);
    hi = nice(hi * 1.2, true);

    const double width = 960;
    Frame fr;
    fr.right = width - 36;
    fr.bottom = 470;
    fr.log_lo = log10(lo);
    fr.log_hi = log10(hi);
    const double legend_top = fr.bottom + 78;
    const double row = 24;
    // A row for each method and one for the marks' key: three methods give 548 + 4 * 24 + 16 =
    // 660.
    const double height = legend_top + row * static_cast<double>(shown.size() + 1) + 16;

    FILE *f = vbench::open_output("latency_plot", path);
    if (f == nullptr) {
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
    fprintf(f,
            "<text x=\"%.0f\" y=\"50\" fill=\"#555\">%d rounds of %d exchanges per method, "
            "interleaved (%zu each); the station answers at once. Latency axis logarithmic."
            "</text>\n",
            fr.left, run.rounds, run.per_round, shown.front()->us.size());
    draw_axes(f, fr, lo, hi);

    // The stall limit.
    const char *stall_line = " stroke=\"#d62728\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"";
    auto library = std::find_if(shown.begin(), shown.end(),
                                [](const Series *s) { return s->key == "library"; });
    if (stall_us > 0) {
        line(f, fr.x(stall_us), fr.top, fr.x(stall_us), fr.bottom, stall_line);
        text(f, fr.x(stall_us), fr.top - 8,
             " text-anchor=\"middle\" font-size=\"12\" fill=\"#d62728\"",
             "stall limit " + tick_label(stall_us));
    }
    // library is end() when that method is not drawn, so this check must precede the dereference.
    // Only the library raises the headline; the legend reddens the slowest figure of whichever
    // method is over the limit.
    if (library != shown.end() && stall_us > 0 && (*library)->max > stall_us) {
        fprintf(f,
                "<text x=\"%.1f\" y=\"28\" text-anchor=\"end\" font-size=\"15\" "
                "font-weight=\"bold\" fill=\"#d62728\">STALL: library %s</text>\n",
                fr.right, duration((*library)->max).c_str());
    }

    // The lines, then their marks on top.
    for (size_t i = 0; i < shown.size(); i++) {
        draw_cdf(f, fr, *shown[i], colour(shown[i]->key));
    }
    // The first method's marks last, on top where they meet another's.
    for (size_t i = shown.size(); i-- > 0;) {
        const Series &s = *shown[i];
        const char *c = colour(s.key);
        marker_circle(f, fr.x(s.median), fr.y(0.5), c);
        marker_diamond(f, fr.x(s.p99), fr.y(0.99), c);
        marker_cross(f, fr.x(s.max), fr.y(1), c);
    }

    // Legend: one row a method with its figures, then the marks' key.
    const char *middle = " dominant-baseline=\"middle\"";
    for (size_t i = 0; i < shown.size(); i++) {
        const Series &s = *shown[i];
        double y = legend_top + row * static_cast<double>(i);
        line(f, fr.left, y, fr.left + 30, y,
             strf(" stroke=\"%s\" stroke-width=\"3\"", colour(s.key)).c_str());
        // The title comes from the input file, and a bare & or < in it would break the SVG.
        text(f, fr.left + 40, y, middle, vcli::xml_text(s.title));
        bool over = stall_us > 0 && s.max > stall_us;
        const std::string figures[][2] = {
            {"median", duration(s.median)}, {"p99", duration(s.p99)}, {"slowest", duration(s.max)}};
        for (size_t k = 0; k < 3; k++) {
            text(f, fr.left + 400 + 140 * static_cast<double>(k), y, middle,
                 figures[k][0] + " <tspan font-weight=\"bold\"" +
                     (k == 2 && over ? " fill=\"#d62728\"" : "") + ">" + figures[k][1] +
                     "</tspan>");
        }
    }
    double y = legend_top + row * static_cast<double>(shown.size());
    double x = fr.left;
    const char *key = " dominant-baseline=\"middle\" fill=\"#555\"";
    marker_circle(f, x + 6, y, "#666");
    text(f, x + 16, y, key, "median");
    marker_diamond(f, x + 86, y, "#666");
    text(f, x + 96, y, key, "p99");
    marker_cross(f, x + 146, y, "#666");
    text(f, x + 156, y, key, "slowest exchange");
    if (stall_us > 0) {
        line(f, x + 300, y, x + 330, y, stall_line);
        text(f, x + 340, y, key,
             "a library exchange slower than this is a stall (the bench fails)");
    }
    fprintf(f, "</svg>\n");
    // ferror reports a failure of an earlier write, fflush one of what was still buffered. fclose
    // stands left of && below so that the file is closed even when ok is already false.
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
    CLI::App app{"Draws bench_roundtrip's per-exchange latencies as one SVG picture.",
                 "latency_plot"};
    app.add_option("LATENCIES.tsv", in, "bench_roundtrip --latencies's file")->required();
    app.add_option("OUT.svg", out, "the picture")->required();
    // A code of 0 or more is the exit status to end with; a negative one means carry on.
    int code = vbench::parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    Run run;
    if (!read_run(in.c_str(), &run)) {
        return 1;
    }
    // These point into run.series, so that vector must not grow or shrink from here on.
    std::vector<const Series *> shown;
    for (Series &s : run.series) {
        // Sorting comes first: percentile, back() and later the drawing rely on the order.
        std::sort(s.us.begin(), s.us.end());
        s.median = percentile(s.us, 50);
        s.p99 = percentile(s.us, 99);
        s.max = s.us.empty() ? 0 : s.us.back();
        if (!s.reference && !s.us.empty()) {
            shown.push_back(&s);
        }
    }
    if (shown.empty()) {
        fprintf(stderr, "latency_plot: %s holds no latencies to draw\n", in.c_str());
        return 1;
    }
    return draw(run, shown, out.c_str()) ? 0 : 1;
}
