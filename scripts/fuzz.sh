#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan in build/fuzz: the
# receive path (fuzz/fuzz_scanner) and the capture reader of vexo-serial
# replay (fuzz/fuzz_capture), and runs each on a copy of its seed corpus,
# SECONDS seconds in all (default 60: three quarters for the scanner, the
# rest for the capture reader). Fails on any crash, sanitizer report or
# model mismatch; the reproducer is left in build/fuzz/artifacts.
#
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh build        only the build (scripts/test.sh makes it
#                                ahead of the run)
#
# Installs missing Debian packages first when run as root; otherwise prints
# the exact install line and fails. JOBS: the build's jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_only=0
if [ "$seconds" = build ]; then
    build_only=1
elif ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS|build]" >&2
    exit 2
fi

# shellcheck source=scripts/packages.sh
. scripts/packages.sh

# A clang with its runtimes (libFuzzer, sanitizers): the newest one that is
# installed, else Debian's clang-14. Plus what configuring the project
# needs: cmake, make, liblog for Linux, a JDK (jni.h, javac).
clang_version=""
for v in 19 18 17 16 15 14; do
    if command -v "clang++-$v" >/dev/null && package_installed "libclang-rt-$v-dev"; then
        clang_version=$v
        break
    fi
done
clang_version="${clang_version:-14}"
ensure_packages fuzz "clang-$clang_version" "libclang-rt-$clang_version-dev" cmake make \
    android-liblog-dev openjdk-17-jdk-headless pkg-config libpcap-dev

build=build/fuzz
mkdir -p "$build"
log="$build/build.log"
# The library's objects get the same instrumentation as the target; the
# target itself adds -fsanitize=fuzzer (fuzz/CMakeLists.txt). Optimised,
# with line tables only: enough for the sanitizers' symbolised stacks.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
opt_flags="-O2 -gline-tables-only -DNDEBUG"
echo "fuzz: building $build/fuzz/fuzz_scanner and fuzz_capture"
if ! {
    CMAKE_GENERATOR="$(build_generator)" cmake -S . -B "$build" \
        -DCMAKE_C_COMPILER="clang-$clang_version" \
        -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt_flags" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt_flags" \
        "-DCMAKE_C_FLAGS=$flags" \
        "-DCMAKE_CXX_FLAGS=$flags" \
        -DVEXO_FUZZ=ON \
        -DVEXO_WERROR=OFF \
        -DVEXO_BUILD_TESTS=OFF \
        -DVEXO_BUILD_TOOLS=OFF \
        -DVEXO_BUILD_BENCH=OFF &&
        cmake --build "$build" --target fuzz_scanner fuzz_capture -j "${JOBS:-$(nproc)}"
} >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: build failed (full log: $log)" >&2
    exit 1
fi
if [ "$build_only" = 1 ]; then
    echo "fuzz: built"
    exit 0
fi

# Each target fuzzes a copy of its corpus: libFuzzer adds every new input
# to the corpus directory.
artifacts="$build/artifacts"
mkdir -p "$artifacts"
capture_seconds=$((seconds / 4))
[ "$capture_seconds" -ge 1 ] || capture_seconds=1
scanner_seconds=$((seconds - capture_seconds))
[ "$scanner_seconds" -ge 1 ] || scanner_seconds=1

# fuzz TARGET CORPUS SECONDS
fuzz() {
    local target="$1" seeds="$2" time="$3"
    local corpus="$build/corpus_$target" run_log="$build/$target.log" rc unit
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus"/
    echo "fuzz: running $target for ${time}s (full output: $run_log)"
    set +e
    # Only libFuzzer's periodic status lines and failures reach the terminal.
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$build/fuzz/$target" \
        -max_total_time="$time" \
        -timeout=10 \
        -artifact_prefix="$artifacts/$target-" \
        -print_final_stats=1 \
        "$corpus" 2>&1 | tee "$run_log" |
        grep --line-buffered -E 'INITED|pulse|DONE|MISMATCH|ERROR|SUMMARY|Test unit written'
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        echo "--- last lines of $run_log ---" >&2
        tail -n 30 "$run_log" >&2
        unit="$(sed -n 's/.*Test unit written to \([^ ]*\).*/\1/p' "$run_log" | tail -n 1)"
        echo "fuzz: $target FAILED (exit $rc)." >&2
        if [ -n "$unit" ]; then
            echo "fuzz: reproduce with: $build/fuzz/$target $unit" >&2
        fi
        exit "$rc"
    fi
    grep -E '^stat::number_of_executed_units' "$run_log" || true
}

fuzz fuzz_scanner fuzz/corpus "$scanner_seconds"
fuzz fuzz_capture fuzz/capture_corpus "$capture_seconds"
echo "fuzz: ok"
