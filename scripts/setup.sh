#!/usr/bin/env bash
# Checks that the Debian packages the build and the tests need are
# installed. As root it installs what is missing; otherwise it prints the
# exact install line and fails.
set -euo pipefail

PACKAGES=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev
    android-liblog-dev android-libnativehelper-dev
    openjdk-17-jdk-headless
    clang-format clang-tidy
    librsvg2-bin
    libcli11-dev help2man
    libpcap-dev tshark
)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
ensure_packages setup "${PACKAGES[@]}"
