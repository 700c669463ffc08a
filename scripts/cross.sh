#!/usr/bin/env bash
# Cross builds of the library and its native tests for the controller
# boards' architectures, with the tests run under qemu-user:
#
#   scripts/cross.sh [aarch64|armhf|all]      (default: all)
#
# Uses Debian's cross compilers and multiarch packages of the target
# architecture. Run as root it adds the foreign architectures and installs
# what is missing; otherwise it prints the exact commands and fails.
# Build directories: build/cross-aarch64, build/cross-armhf. The JVM tests
# and the lint tests are left out (there is no JVM of the target; lint does
# not depend on the architecture).
#
# Environment: VEXO_CROSS_BUILD_TYPE (default RelWithDebInfo: the
# library's level), VEXO_CROSS_TEST_OPTIONS (the test code's compile
# options, default -O0;-g0: they only run the tests, and GoogleTest's code
# compiles several times faster so), JOBS (default: nproc),
# VEXO_CROSS_BUILD_TARGET (build only these targets, space-separated, and
# run no tests: scripts/vm.sh builds its programs so, "all" builds
# everything).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: $0 [aarch64|armhf|all]" >&2
}

case "${1:-all}" in
    aarch64) targets=(aarch64) ;;
    armhf) targets=(armhf) ;;
    all) targets=(aarch64 armhf) ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        usage
        exit 2
        ;;
esac

# target -> Debian architecture, GNU triple, qemu-user program
deb_arch() {
    case "$1" in
        aarch64) echo arm64 ;;
        armhf) echo armhf ;;
    esac
}
triple() {
    case "$1" in
        aarch64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
    esac
}

# shellcheck source=scripts/packages.sh
. scripts/packages.sh

# --- packages ---------------------------------------------------------------

# Host tools: the build, nm for the export check, the host JDK for jni.h and
# javac (the Java side of the binding is still compiled), qemu-user; per
# target the cross compiler and the target's GoogleTest and liblog (their
# architecture is added to dpkg when missing).
packages=(cmake make binutils openjdk-17-jdk-headless)
if ! package_installed qemu-user && ! package_installed qemu-user-static; then
    packages+=(qemu-user)
fi
for t in "${targets[@]}"; do
    a="$(deb_arch "$t")"
    packages+=("g++-$(triple "$t")" "libgtest-dev:$a" "android-liblog-dev:$a")
done
ENSURE_NO_RECOMMENDS=1 ensure_packages cross "${packages[@]}"

# --- configure, build, test -------------------------------------------------

jobs="${JOBS:-$(nproc)}"
# Most tests wait (for a station, the idle second) rather than compute:
# more of them at once than there are cores, as scripts/test.sh runs them.
test_jobs=$((jobs < 8 ? 8 : jobs))
build_type="${VEXO_CROSS_BUILD_TYPE:-RelWithDebInfo}"
test_options="${VEXO_CROSS_TEST_OPTIONS--O0;-g0}"
failed=()

# qemu-user of Debian 12 (7.2) translates termios speeds between guest and
# host only up to B460800: a higher rate set by the guest reaches the pty as
# B0, so these cases fail under the emulator alone (natively and on a board
# they pass). Its path translation (-L, the target's root put before every
# path it looks up) also fails on the fake sysfs tree's longest links, so
# the port listing's case of texts too long for their fields runs natively
# only. VEXO_CROSS_ALL_TESTS=1 runs them anyway.
exclude=()
if [ "${VEXO_CROSS_ALL_TESTS:-0}" != 1 ]; then
    exclude=(-E 'BaudRate\.OpensAtTheRatesTermiosSpeed/B(500000|576000|921600|1000000|1152000|1500000|2000000|2500000|3000000|3500000|4000000) |PortListTest\.LongTextsAreCutAtACharacterAndLongLinksLeftOut')
fi

for t in "${targets[@]}"; do
    dir="build/cross-$t"
    t0=$SECONDS
    echo "cross: $t: configure and build in $dir ($build_type)"
    if ! CMAKE_GENERATOR="$(build_generator)" cmake -S . -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$(triple "$t").cmake" \
        -DCMAKE_BUILD_TYPE="$build_type" \
        "-DVEXO_TEST_COMPILE_OPTIONS=$test_options" \
        -DVEXO_WERROR=ON \
        -DVEXO_JVM_TESTS=OFF \
        -DVEXO_BUILD_TOOLS=OFF \
        -DVEXO_LINT_TESTS=OFF \
        "-DVEXO_VM_PROGRAMS=$([ "$t" = aarch64 ] && echo ON || echo OFF)" >/dev/null; then
        failed+=("$t (configure)")
        continue
    fi
    build_args=()
    if [ -n "${VEXO_CROSS_BUILD_TARGET:-}" ]; then
        read -ra only <<<"$VEXO_CROSS_BUILD_TARGET"
        build_args=(--target "${only[@]}")
    fi
    if ! cmake --build "$dir" -j "$jobs" "${build_args[@]}"; then
        failed+=("$t (build)")
        continue
    fi
    if [ -n "${VEXO_CROSS_BUILD_TARGET:-}" ]; then
        echo "cross: $t: built $VEXO_CROSS_BUILD_TARGET in $((SECONDS - t0)) s"
        continue
    fi
    echo "cross: $t: built in $((SECONDS - t0)) s; running the tests under qemu-user"
    t0=$SECONDS
    if [ ${#exclude[@]} -gt 0 ]; then
        echo "cross: $t: not run under qemu-user: the termios speeds above B460800," \
            "the port listing's longest links"
    fi
    if ! ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "${exclude[@]}"; then
        failed+=("$t (tests)")
    fi
    echo "cross: $t: tests ran in $((SECONDS - t0)) s"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "cross: FAILED: ${failed[*]}" >&2
    exit 1
fi
