#!/usr/bin/env bash
# Builds the library and runs every test: the ThreadSanitizer build of the
# native tests, then the full suite (JVM tests, lint). Installs missing
# Debian packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs="$(nproc)"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"
