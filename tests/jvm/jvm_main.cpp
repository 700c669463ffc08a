// Main of the Java VM tests: the log capture as in the other test
// executables. The VM is created by the first test that needs it, so
// listing the tests starts none. It is not destroyed at the end:
// DestroyJavaVM waits for every attached thread, and a thread the library
// failed to detach would hang the process instead of failing its test.
#include <gtest/gtest.h>

#include "support/log_capture.h"

int main(int argc, char **argv) {
    vtest::log_capture_install();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
