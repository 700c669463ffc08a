#!/usr/bin/env bash
# Builds the library and runs every test: the native tests under
# ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer,
# then the full suite (JVM tests, lint). Installs missing
# Debian packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs="$(nproc)"

for preset in tsan asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"
