// Common main of the native test executables: every test sees the log
// capture installed and debug lines enabled.
#include <gtest/gtest.h>

#include "support/log_capture.h"

int main(int argc, char **argv) {
    vtest::log_capture_install();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
