// A file the tool writes when it is done (monitor --timeline), opened up
// front so that a path it cannot write to fails before any work is lost.
#ifndef VEXO_TOOLS_OUTPUT_FILE_H
#define VEXO_TOOLS_OUTPUT_FILE_H

#include <string>

namespace vcli {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens path for writing, creating it when missing; what it held stays
    // until write(). false with "cannot write PATH: reason" in *error.
    bool open(const std::string &path, std::string *error);
    // Replaces the file's content with text and closes it; false with a
    // message on a failed write (a full disk, say).
    bool write(const std::string &text, std::string *error);
    // Closes it unwritten; a file that open() created is removed again.
    void discard();

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace vcli

#endif  // VEXO_TOOLS_OUTPUT_FILE_H
