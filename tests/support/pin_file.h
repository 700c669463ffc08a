// A stand-in for a sysfs GPIO value file: a regular file that records
// every level written to it, in order.
#ifndef VEXO_TEST_PIN_FILE_H
#define VEXO_TEST_PIN_FILE_H

#include <string>

namespace vtest {

class PinFile {
public:
    PinFile();
    ~PinFile();
    PinFile(const PinFile &) = delete;
    PinFile &operator=(const PinFile &) = delete;

    const std::string &path() const { return path_; }
    // Every character written so far, e.g. "0101".
    std::string levels() const;

private:
    std::string path_;
};

}  // namespace vtest

#endif  // VEXO_TEST_PIN_FILE_H
