// Text for an XML document (the timeline picture, the benchmarks' latency
// picture).
#ifndef VEXO_TOOLS_XML_TEXT_H
#define VEXO_TOOLS_XML_TEXT_H

#include <string>

namespace vcli {

// text made safe as XML character data or an attribute's value: markup
// characters escaped, bytes that are not UTF-8 and characters XML does not
// allow replaced by U+FFFD.
std::string xml_text(const std::string &text);

}  // namespace vcli

#endif  // VEXO_TOOLS_XML_TEXT_H
