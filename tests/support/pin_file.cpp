/*
 * Creates a uniquely named temporary file for the object's lifetime and reads back its whole
 * content on request; path_ stays empty when creation fails, and nothing is then unlinked.
 */
#include "support/pin_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vtest {

// In TMPDIR when it is set, as other temporary files.
PinFile::PinFile() {
    const char *dir = getenv("TMPDIR");
    std::string templ =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vexo_pin_XXXXXX";
    // mkstemp rewrites the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
        path_ = name.data();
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
