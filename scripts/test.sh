#!/usr/bin/env bash
# Builds the library and runs its tests, in named steps:
#
#   native      the native tests of the debug build (fast: the dev loop)
#   jvm         the Java binding in a real JVM under -Xcheck:jni, the soak
#   lint        exported symbols, RUNPATHs, clang-format, clang-tidy, the
#               package
#   sanitizers  the native tests under ThreadSanitizer, then under
#               AddressSanitizer with UndefinedBehaviorSanitizer
#   cross       the native tests cross-built for arm64 and 32-bit ARM, run
#               under qemu-user
#   vm          the tests that need a real kernel, in an arm64 virtual
#               machine with a real UART and GPIO controller
#   fuzz        the receive-path and capture-reader fuzzers for FUZZ_SECONDS
#               in all (default 60)
#
#   scripts/test.sh               every step, in this order (what CI runs)
#   scripts/test.sh native lint   only those steps
#
# All steps take about 5 to 7 minutes on a 2-core machine once the packages
# are there. Installs missing Debian packages first when run as root
# (the build tools, GoogleTest, liblog for Linux, a JDK, clang-format and
# clang-tidy, librsvg's rsvg-convert for the tool's timeline pictures, CLI11
# for the tool's command lines and help2man for its man page, libpcap for
# its captures and tshark for the captures' dissector; for the cross
# step also the ARM cross compilers, qemu-user and the arm64 and
# armhf architectures with their GoogleTest and liblog; for the vm step
# qemu-system-arm and cpio (and it fetches Debian's arm64 kernel package);
# for the fuzz step clang and its runtimes); otherwise each step prints the
# exact install line it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(native jvm lint sanitizers cross vm fuzz)
steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
    steps=("${all_steps[@]}")
fi
for s in "${steps[@]}"; do
    if ! printf '%s\n' "${all_steps[@]}" | grep -qx "$s"; then
        echo "usage: scripts/test.sh [${all_steps[*]}]..." >&2
        exit 2
    fi
done

jobs="$(nproc)"
# Many tests sleep rather than compute (waits for a station, the idle
# second), so run more of them than there are cores.
test_jobs=$((jobs < 8 ? 8 : jobs))
# What each ctest selection of the dev build leaves out or takes.
jvm_tests='^(java\.|(Modules/)?HostBridge)'
lint_tests='^(exported_symbols|runpath_entries|clang_format|clang_tidy|installed_package|header_without_jni)$'

dev_build() {
    scripts/setup.sh
    cmake --preset dev >/dev/null
    cmake --build --preset dev -j "$jobs"
}

t_start=$SECONDS
for s in "${steps[@]}"; do
    t0=$SECONDS
    echo "test: step $s"
    case "$s" in
        native)
            dev_build
            ctest --preset dev -j "$test_jobs" -E "$jvm_tests|$lint_tests"
            ;;
        jvm)
            dev_build
            ctest --preset dev -j "$test_jobs" -R "$jvm_tests"
            ;;
        lint)
            dev_build
            ctest --preset dev -j "$test_jobs" -R "$lint_tests"
            ;;
        sanitizers)
            scripts/setup.sh
            for preset in tsan asan; do
                cmake --preset "$preset" >/dev/null
                cmake --build --preset "$preset" -j "$jobs"
                ctest --preset "$preset" -j "$test_jobs"
            done
            ;;
        cross)
            scripts/cross.sh all
            ;;
        vm)
            scripts/vm.sh
            ;;
        fuzz)
            scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
            ;;
    esac
    echo "test: step $s passed in $((SECONDS - t0)) s"
done
echo "test: ${steps[*]}: all passed in $((SECONDS - t_start)) s"
