// The timeline of vexo-serial monitor --timeline in process: what it
// records of a port's bus flag, and the picture drawn from recorded data
// (its silences, and a key in the legend for every colour drawn).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "timeline.h"
#include "timeline_svg.h"
#include "tool/tool_harness.h"

namespace vtool {
namespace {

using vcli::BusSample;
using vcli::Lane;
using vcli::Mark;
using vcli::TimelineData;

// A port reads busy until its reader runs: a busy flag read before the
// reader is seen (a free flag, or a frame it handed over) is not recorded.
TEST(TimelineRecording, ABusyFlagOfAPortStillOpeningIsNotRecorded) {
    struct Case {
        const char *name;
        bool frame_first;
        std::vector<int> reads;
        std::vector<int> recorded;
    } cases[] = {
        {"opening, then running", false, {1, 1, 0, 1, 0}, {0, 1, 0}},
        {"a frame first", true, {1, 0}, {1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vcli::Timeline timeline({"/dev/x"}, vcli::monotonic_seconds());
        if (c.frame_first) {
            timeline.frame(0, 0.001, Lane::command, false);
        }
        for (int flag : c.reads) {
            timeline.bus_flag(0, [flag] { return flag; });
        }
        std::vector<int> recorded;
        for (const BusSample &b : timeline.finish(1.0).bus) {
            recorded.push_back(b.busy);
        }
        EXPECT_EQ(recorded, c.recorded);
    }
}

// The gap rects of a picture, in the order of their x.
std::vector<Attributes> gaps_by_x(const std::string &svg) {
    std::vector<Attributes> gaps = of_class(svg_rects(svg), "gap");
    std::sort(gaps.begin(), gaps.end(), [](const Attributes &a, const Attributes &b) {
        return number(a, "x") < number(b, "x");
    });
    return gaps;
}

// Silences on either side of a mark (noise, a frame) stay two: each ends
// before the mark and the next begins after it.
TEST(TimelinePicture, SilencesOnEitherSideOfAMarkStayApart) {
    struct Case {
        const char *name;
        std::vector<Mark> marks;
        size_t silences;
    } cases[] = {
        {"one noise mark", {{5.0, 0, Lane::discarded, 3, false}}, 2},
        {"noise between frames",
         {{2.0, 0, Lane::command, 1, false},
          {5.0, 0, Lane::discarded, 1, false},
          {8.0, 0, Lane::reply, 1, false}},
         4},
        {"waiting noise at the start, then a frame",
         {{0.004, 0, Lane::discarded, 9, true}, {6.0, 0, Lane::command, 1, false}},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TimelineData data;
        data.ports = {"/dev/x"};
        data.marks = c.marks;
        data.end_seconds = 10.0;
        std::string svg = vcli::timeline_svg(data);
        std::vector<Attributes> gaps = gaps_by_x(svg);
        ASSERT_EQ(gaps.size(), c.silences) << svg;
        std::vector<Attributes> marks;
        for (const Attributes &r : svg_rects(svg)) {
            if (r.count("class") != 0 && r.at("class").rfind("mark ", 0) == 0) {
                marks.push_back(r);
            }
        }
        for (size_t i = 0; i + 1 < gaps.size(); i++) {
            double end = number(gaps[i], "x") + number(gaps[i], "width");
            double next = number(gaps[i + 1], "x");
            EXPECT_LT(end, next) << "silences " << i << " and " << i + 1 << " touch";
            // A mark lies between them, clear of both.
            bool between = false;
            for (const Attributes &m : marks) {
                between =
                    between || (number(m, "x") > end && number(m, "x") + number(m, "width") < next);
            }
            EXPECT_TRUE(between) << "no mark between silences " << i << " and " << i + 1;
        }
    }
}

// The fill of each class as the picture's style sets it (simple class
// selectors; a later rule wins).
std::vector<std::pair<std::string, std::string>> class_fills(const std::string &svg) {
    std::vector<std::pair<std::string, std::string>> fills;
    size_t begin = svg.find("<style>");
    size_t end = svg.find("</style>");
    std::istringstream style(svg.substr(begin, end - begin));
    for (std::string rule; std::getline(style, rule);) {
        size_t brace = rule.find('{');
        size_t fill = rule.find("fill:");
        if (brace == std::string::npos || fill == std::string::npos) {
            continue;
        }
        std::string value = rule.substr(fill + 5, rule.find(';', fill) - fill - 5);
        value.erase(0, value.find_first_not_of(' '));
        std::istringstream selectors(rule.substr(0, brace));
        for (std::string sel; std::getline(selectors, sel, ',');) {
            sel.erase(0, sel.find_first_not_of(' '));
            sel.erase(sel.find_last_not_of(' ') + 1);
            if (sel.size() > 1 && sel[0] == '.' &&
                sel.find_first_of(" .:", 1) == std::string::npos) {
                fills.push_back({sel.substr(1), value});
            }
        }
    }
    return fills;
}

std::string fill_of(const Attributes &rect,
                    const std::vector<std::pair<std::string, std::string>> &fills) {
    auto it = rect.find("class");
    if (it == rect.end()) {
        return "";
    }
    std::set<std::string> classes;
    std::istringstream words(it->second);
    for (std::string w; words >> w;) {
        classes.insert(w);
    }
    std::string fill;
    for (const auto &f : fills) {
        if (classes.count(f.first) != 0) {
            fill = f.second;
        }
    }
    return fill;
}

// Whatever colour the picture fills a mark, a band or a silence with has
// a key of that colour in the legend: for traffic of every kind, bytes
// that were waiting at the start among it.
TEST(TimelinePicture, EveryColourDrawnHasAKeyInTheLegend) {
    TimelineData data;
    data.ports = {"/dev/a", "/dev/b"};
    data.end_seconds = 4.0;
    data.marks = {
        {0.001, 0, Lane::command, 1, true}, {0.002, 0, Lane::discarded, 5, true},
        {0.5, 0, Lane::command, 1, false},  {0.7, 0, Lane::reply, 1, false},
        {1.5, 1, Lane::other, 1, false},    {2.5, 1, Lane::discarded, 4, false},
        {0.003, 1, Lane::reply, 1, true},
    };
    data.bus = {{0.01, 0, 0}, {0.5, 0, 1}, {0.7, 0, 0}, {0.02, 1, 1}, {1.6, 1, 0}};
    std::string svg = vcli::timeline_svg(data);
    std::vector<std::pair<std::string, std::string>> fills = class_fills(svg);
    ASSERT_FALSE(fills.empty()) << svg;

    std::set<std::string> keys;
    std::map<std::string, std::string> drawn;  // fill -> a class that has it
    for (const Attributes &r : svg_rects(svg)) {
        std::string fill = fill_of(r, fills);
        if (fill.empty()) {
            continue;  // the background
        }
        const std::string &cls = r.at("class");
        if (cls.rfind("key ", 0) == 0) {
            keys.insert(fill);
        } else {
            drawn[fill] = cls;
        }
    }
    for (const char *cls :
         {"mark command", "mark command waiting", "mark reply", "mark other", "mark discarded",
          "mark discarded waiting", "bus busy", "bus free", "gap"}) {
        EXPECT_FALSE(of_class(svg_rects(svg), cls).empty()) << cls << " not drawn";
    }
    for (const auto &d : drawn) {
        EXPECT_EQ(keys.count(d.first), 1u) << d.second << " (" << d.first << ") has no key";
    }
}

}  // namespace
}  // namespace vtool
