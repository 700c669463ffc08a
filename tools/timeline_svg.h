// The picture of vexo-serial monitor --timeline: a recorded Timeline drawn
// as an SVG document.
#ifndef VEXO_TOOLS_TIMELINE_SVG_H
#define VEXO_TOOLS_TIMELINE_SVG_H

#include <string>

#include "timeline.h"

namespace vcli {

// A stand-alone SVG document: per port a band of the bus flag (busy, free),
// its silent stretches (the longer ones labelled with their length) and
// one lane of marks each for commands, replies, other frames and discarded
// bytes; a time axis and a legend. Marks closer than a pixel or two merge
// into one that counts them all, and the number of elements is capped, so
// a few seconds and a few minutes of traffic both stay readable.
//
// Marks are rects of class "mark command" (reply, other, discarded) whose
// data-count holds the frames (discarded: bytes) they stand for, with
// " waiting" added for those of bytes that were waiting in the device when
// the monitor started (drawn in a colour of their own); the bus band's
// rects are "bus busy" and "bus free"; silences are "gap" rects with their
// length in data-seconds, each clear of the marks around it. The legend has
// a key for every colour drawn.
std::string timeline_svg(const TimelineData &data);

}  // namespace vcli

#endif  // VEXO_TOOLS_TIMELINE_SVG_H
