/*
 * Pairs the commands of a capture with their replies and hands the pairs out again by command.
 * exchanges_of() walks the records once and keeps the open exchange at the back of its list, where
 * an echo moves its time and the first reply closes it. StationAnswers copies such a list and
 * indexes it by the command's bytes, with a turn count for each command.
 */
#include "replay_plan.h"

#include <vexo_serial.h>

namespace vcli {

namespace {

// The default table's commands (vexo_frame_kind's rule; this reading of a
// capture needs nothing of the library): 14 bytes, 55..EF or AA..DF.
bool command_frame(const std::vector<uint8_t> &f) {
    return f.size() == 14 && ((f[0] == 0x55 && f[13] == 0xEF) || (f[0] == 0xAA && f[13] == 0xDF));
}

// A command heard, or one the port sent whole.
bool is_command(const CaptureRecord &r) {
    if ((r.flags & VEXO_CAPTURE_WAITING) != 0) {
        return false;
    }
    if (r.kind == VEXO_CAPTURE_COMMAND) {
        return true;
    }
    return r.kind == VEXO_CAPTURE_SENT && (r.flags & VEXO_CAPTURE_FAILED) == 0 &&
           command_frame(r.bytes);
}

bool is_reply(const CaptureRecord &r) {
    return r.kind == VEXO_CAPTURE_REPLY && (r.flags & VEXO_CAPTURE_WAITING) == 0;
}

}  // namespace

int first_command_port(const std::vector<CaptureRecord> &records) {
    for (const CaptureRecord &r : records) {
        if (is_command(r)) {
            return r.port;
        }
    }
    return -1;
}

std::vector<Exchange> exchanges_of(const std::vector<CaptureRecord> &records, int port) {
    std::vector<Exchange> out;
    for (const CaptureRecord &r : records) {
        if (r.port != port) {
            continue;
        }
        double at = r.seconds();
        if (is_command(r)) {
            // A command at 1.00 s and the same bytes at 1.05 s, with no reply between, make one
            // exchange timed at 1.05. A repeat at 1.30 s is outside the window and starts a new
            // one.
            bool echo = !out.empty() && !out.back().answered && out.back().command == r.bytes &&
                        at - out.back().at <= ECHO_WINDOW_S;
            if (echo) {
                out.back().at = at;
            } else {
                Exchange e;
                e.at = at;
                e.command = r.bytes;
                out.push_back(e);
            }
        } else if (is_reply(r) && !out.empty() && !out.back().answered) {
            Exchange &e = out.back();
            e.answered = true;
            e.reply = r.bytes;
            // A reply stamped no later than its command gets a delay of 0, never a negative one.
            e.delay = at > e.at ? at - e.at : 0;
        }
    }
    return out;
}

StationAnswers::StationAnswers(const std::vector<Exchange> &plan) : plan_(plan) {
    // Indexes go in by plan order, so equal commands are answered in the order they were recorded.
    for (size_t i = 0; i < plan_.size(); i++) {
        by_command_[plan_[i].command].push_back(i);
    }
}

const Exchange *StationAnswers::next(const std::vector<uint8_t> &command, bool *known) {
    auto found = by_command_.find(command);
    *known = found != by_command_.end();
    if (!*known) {
        return nullptr;
    }
    // A command's turn starts at 0. With two recorded exchanges, turns 0, 1 and 2 give the first,
    // the second and the first again. The list holds at least one index, so the modulo is defined.
    // The pointer returned leads into plan_ and is good only while this object lives.
    size_t &turn = turn_[command];
    const Exchange *e = &plan_[found->second[turn % found->second.size()]];
    turn++;
    return e;
}

}  // namespace vcli
