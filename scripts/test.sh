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
# All steps take about 7 minutes on a 2-core machine once the packages are
# there (the later steps' builds are made ahead at idle priority, the JVM
# soak and the fuzzer run in the background: see below and
# docs/development.md). Installs missing Debian packages first when run as
# root (the build tools, GoogleTest, liblog for Linux, a JDK, clang-format and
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

# shellcheck source=scripts/packages.sh
. scripts/packages.sh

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
    CMAKE_GENERATOR="$(build_generator)" cmake --preset dev >/dev/null
    cmake --build --preset dev -j "$jobs"
}
preset_build() {
    CMAKE_GENERATOR="$(build_generator)" cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

requested() {
    printf '%s\n' "${steps[@]}" | grep -qx "$1"
}

# Checks that mostly wait run in the background beside the steps that
# compute, when the run has both: the JVM soak (a minute of stations
# answering late, about 15 % of a core) from the native step on, and the
# fuzzer (one core, for a fixed time) from the 32-bit ARM tests under
# qemu-user on (or the virtual machine's step when the run has no cross
# step), so that it ends with the virtual machine (one core) rather than a
# minute after it with the other core idle. Each writes to a log of its
# own; its result is reported, and fails the run, where it is collected.
ci_logs=build/ci
declare -A bg_pid=()
background() {
    local name="$1"
    shift
    mkdir -p "$ci_logs"
    echo "test: $name runs in the background (log: $ci_logs/$name.log)"
    "$@" >"$ci_logs/$name.log" 2>&1 &
    bg_pid[$name]=$!
}
collect() {
    local name="$1" rc=0
    [ -n "${bg_pid[$name]:-}" ] || return 0
    wait "${bg_pid[$name]}" || rc=$?
    unset "bg_pid[$name]"
    cat "$ci_logs/$name.log"
    if [ "$rc" -ne 0 ]; then
        echo "test: $name FAILED (exit $rc)" >&2
        exit "$rc"
    fi
    echo "test: $name passed (in the background)"
}
soak_test='^java\.soak$'
# The fuzzer in the background once its build (made ahead) is over, when
# the run has a fuzz step and it is not running yet.
fuzz_started=0
start_fuzz() {
    if requested fuzz && [ ${#steps[@]} -gt 1 ] && [ "$fuzz_started" = 0 ]; then
        fuzz_started=1
        wait_ahead fuzz
        background fuzz scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
    fi
}
# A run that stops early takes its background checks with it, and what
# they started.
kill_tree() {
    local child
    for child in $(awk -v p="$1" '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do
        kill_tree "$child"
    done
    kill "$1" 2>/dev/null || true
}
trap 'for p in "${bg_pid[@]}"; do kill_tree "$p"; done' EXIT

# The builds of the later steps are made ahead, one after the other, in
# the background at the lowest CPU priority (SCHED_IDLE, else nice 19):
# they get only the cycles that the foreground leaves idle, which is most
# of them while tests wait for stations, timeouts and emulators, and next
# to none while the foreground compiles or lints. A step first waits until
# the build ahead of its folder is over (it never builds beside it), then
# builds as it always does: nothing is left to do when the build ahead
# succeeded, and a failed one fails again there with its errors shown.
# Each build ahead logs to $ci_logs/ahead-NAME.log.
ahead_build() {
    case "$1" in
        tsan | asan)
            preset_build "$1"
            ;;
        cross-aarch64 | cross-armhf)
            VEXO_CROSS_BUILD_TARGET=all scripts/cross.sh "${1#cross-}"
            ;;
        fuzz)
            scripts/fuzz.sh build
            ;;
    esac
}
# Two jobs more than there are cores: the build's own serial stretches
# (configure, the precompiled header, links, test listings) then leave no
# core idle either; the foreground loses nothing to them.
build_ahead() {
    local name rc t0
    local jobs=$((jobs + 2))
    export JOBS=$jobs
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    for name in "$@"; do
        t0=$SECONDS
        rc=0
        ahead_build "$name" >"$ci_logs/ahead-$name.log" 2>&1 || rc=$?
        echo "$rc" >"$ci_logs/ahead-$name.rc"
        if [ "$rc" -eq 0 ]; then
            echo "ahead: $name built in $((SECONDS - t0)) s"
        else
            echo "ahead: $name failed (exit $rc, log: $ci_logs/ahead-$name.log); its step builds it again"
        fi
    done
}
wait_ahead() {
    local name="$1"
    [ -n "${bg_pid[ahead]:-}" ] || return 0
    [ -e "$ci_logs/ahead-$name.want" ] || return 0
    while [ ! -e "$ci_logs/ahead-$name.rc" ] && kill -0 "${bg_pid[ahead]}" 2>/dev/null; do
        sleep 0.2
    done
}
# In the order the steps need them; the fuzz build before the 32-bit ARM
# build, as the fuzzer starts before that target's tests.
ahead=()
for s in "${steps[@]}"; do
    case "$s" in
        sanitizers) ahead+=(tsan asan) ;;
        cross)
            ahead+=(cross-aarch64)
            if requested fuzz && ! printf '%s\n' "${ahead[@]}" | grep -qx fuzz; then
                ahead+=(fuzz)
            fi
            ahead+=(cross-armhf)
            ;;
        vm | fuzz)
            if requested fuzz && ! printf '%s\n' "${ahead[@]}" | grep -qx fuzz; then
                ahead+=(fuzz)
            fi
            ;;
    esac
done
if [ ${#ahead[@]} -gt 0 ] && [ ${#steps[@]} -gt 1 ]; then
    mkdir -p "$ci_logs"
    rm -f "$ci_logs"/ahead-*
    for name in "${ahead[@]}"; do
        touch "$ci_logs/ahead-$name.want"
    done
    background ahead build_ahead "${ahead[@]}"
fi

# CPU time (user + sys, seconds) of this script's finished children so
# far: a step's figure is the difference. What runs in the background is
# counted in the step during which it ends.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($16 + $17) / hz }' "/proc/$$/stat"
}

t_start=$SECONDS
c_start=$(cpu_seconds)
for s in "${steps[@]}"; do
    t0=$SECONDS
    c0=$(cpu_seconds)
    echo "test: step $s"
    case "$s" in
        native)
            dev_build
            if requested jvm && [ ${#steps[@]} -gt 1 ]; then
                background soak ctest --preset dev -R "$soak_test"
            fi
            ctest --preset dev -j "$test_jobs" -E "$jvm_tests|$lint_tests"
            ;;
        jvm)
            dev_build
            if [ -n "${bg_pid[soak]:-}" ]; then
                ctest --preset dev -j "$test_jobs" -R "$jvm_tests" -E "$soak_test"
            else
                ctest --preset dev -j "$test_jobs" -R "$jvm_tests"
            fi
            ;;
        lint)
            dev_build
            ctest --preset dev -j "$test_jobs" -R "$lint_tests"
            ;;
        sanitizers)
            scripts/setup.sh
            for preset in tsan asan; do
                wait_ahead "$preset"
                preset_build "$preset"
                ctest --preset "$preset" -j "$test_jobs"
            done
            ;;
        cross)
            # One target at a time, each once its build ahead is over; both
            # are tested when one fails, as scripts/cross.sh all does.
            cross_failed=()
            for target in aarch64 armhf; do
                wait_ahead "cross-$target"
                # The fuzzer from the last target's tests on (see above).
                [ "$target" = aarch64 ] || start_fuzz
                scripts/cross.sh "$target" || cross_failed+=("$target")
            done
            if [ ${#cross_failed[@]} -gt 0 ]; then
                echo "test: cross FAILED: ${cross_failed[*]}" >&2
                exit 1
            fi
            ;;
        vm)
            start_fuzz
            scripts/vm.sh
            ;;
        fuzz)
            if [ "$fuzz_started" = 1 ]; then
                collect fuzz
            else
                fuzz_started=1
                wait_ahead fuzz
                scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
            fi
            ;;
    esac
    echo "test: step $s passed in $((SECONDS - t0)) s (CPU $(($(cpu_seconds) - c0)) s)"
done
collect soak
collect fuzz
collect ahead
echo "test: ${steps[*]}: all passed in $((SECONDS - t_start)) s (CPU $(($(cpu_seconds) - c_start)) s)"
