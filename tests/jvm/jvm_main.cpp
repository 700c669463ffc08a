// Main of the Java VM tests: the log capture as in the other test
// executables, and the VM shut down after the tests if one was created.
// The VM itself is created by the first test that needs it, so listing
// the tests starts no VM.
#include <gtest/gtest.h>

#include "jvm/jvm_fixture.h"
#include "support/log_capture.h"

int main(int argc, char **argv) {
    vtest::log_capture_install();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    vjvm::shutdown();
    return result;
}
