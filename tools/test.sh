#!/usr/bin/env bash
# Builds the library and runs every test:
#   - the native tests cross-built for arm64 and 32-bit ARM, under qemu-user;
#   - the receive-path fuzzer for a bounded time (FUZZ_SECONDS, default 60);
#   - the native tests under ThreadSanitizer, and under AddressSanitizer with
#     UndefinedBehaviorSanitizer;
#   - the full suite: native tests, the Java binding in a real JVM, the soak,
#     the tool, exports, formatting and clang-tidy.
# Installs missing Debian packages first when run as root; otherwise each
# step prints the exact install line it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs="$(nproc)"
# Many tests sleep rather than compute (a port close waits for the reader's
# one-second poll), so run more of them than there are cores.
test_jobs=$(( jobs < 8 ? 8 : jobs ))

tools/cross.sh all
tools/fuzz.sh "${FUZZ_SECONDS:-60}"

for preset in tsan asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$test_jobs"
done

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$test_jobs"
