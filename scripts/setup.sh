#!/usr/bin/env bash
# Checks that the Debian packages the build and the tests need are
# installed. As root it installs what is missing; otherwise it prints the
# exact install line and fails.
#
#   scripts/setup.sh        what the build and every test need
#   scripts/setup.sh demo   what scripts/demo.sh needs: the library, the
#                           tool and the jar built, the demo run
set -euo pipefail

# The release build of the library, the tool (CLI11) and the jar, and the
# Java VM that runs the demo.
DEMO_PACKAGES=(
    cmake g++ make
    android-liblog-dev
    openjdk-17-jdk-headless
    libcli11-dev libpcap-dev
)
# Besides: Ninja (the test builds' generator where it is installed: less
# of the build's own overhead than Make's), GoogleTest, the package test's
# pkg-config, the header's build without a JDK (Android's jni.h), the lint,
# the timeline pictures' renderer and the man page.
TEST_PACKAGES=(
    ninja-build
    pkg-config
    libgtest-dev libgmock-dev
    android-libnativehelper-dev
    clang-format clang-tidy
    librsvg2-bin
    help2man
    tshark
)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
case "${1:-}" in
    "") ensure_packages setup "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}" ;;
    demo) ensure_packages demo "${DEMO_PACKAGES[@]}" ;;
    *)
        echo "usage: scripts/setup.sh [demo]" >&2
        exit 2
        ;;
esac
