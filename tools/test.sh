#!/usr/bin/env bash
# Builds the library and runs every test (installs missing Debian packages
# first when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev -j "$(nproc)"
