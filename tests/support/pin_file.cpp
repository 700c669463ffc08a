#include "support/pin_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vtest {

PinFile::PinFile() {
    char tmpl[] = "/tmp/vexo_pin_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
        path_ = tmpl;
    }
}

PinFile::~PinFile() {
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

std::string PinFile::levels() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vtest
