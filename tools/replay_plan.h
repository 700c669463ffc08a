// vexo-serial replay's reading of a capture: the exchanges of one port (a
// command and the reply heard after it), and the station's choice of the
// recorded reply to each command heard. Pure: no I/O.
#ifndef VEXO_TOOLS_REPLAY_PLAN_H
#define VEXO_TOOLS_REPLAY_PLAN_H

#include <stdint.h>

#include <map>
#include <vector>

#include "capture_file.h"

namespace vcli {

struct Exchange {
    double at = 0;  // when the command was heard (or sent), seconds
    std::vector<uint8_t> command;
    bool answered = false;
    std::vector<uint8_t> reply;
    double delay = 0;  // from the command to its reply, seconds
};

// The port of the capture's first command; -1 for none.
int first_command_port(const std::vector<CaptureRecord> &records);

// The exchanges of port, in order. A command is a command frame heard or a
// command the port sent; the echo of a command just sent (the same bytes,
// no reply between, within ECHO_WINDOW_S) is that command, heard: the
// exchange's time is the echo's. A reply belongs to the command before it
// that has none yet; one that finds none (nobody asked) is left out, and
// so are the frames waiting at the start.
std::vector<Exchange> exchanges_of(const std::vector<CaptureRecord> &records, int port);
const double ECHO_WINDOW_S = 0.2;

// The station's answers: for each command, its recorded exchanges, taken
// in turn (round again after the last).
class StationAnswers {
public:
    explicit StationAnswers(const std::vector<Exchange> &plan);
    // The recorded exchange for the command heard now (null, *known false,
    // for a command the recording does not have).
    const Exchange *next(const std::vector<uint8_t> &command, bool *known);

private:
    std::vector<Exchange> plan_;
    std::map<std::vector<uint8_t>, std::vector<size_t>> by_command_;
    std::map<std::vector<uint8_t>, size_t> turn_;
};

}  // namespace vcli

#endif  // VEXO_TOOLS_REPLAY_PLAN_H
