#!/usr/bin/env bash
# Configures and builds tests/consumer/subdirectory, a consumer that adds
# the library with add_subdirectory, with the JDK hidden from CMake; then
# checks that the library, the tool and the consumer were built and run,
# and that nothing of the test suite or the Java side was (no test
# executable, no ctest file, no jar, no JDK header in any compile line).
#   check_subdirectory.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src="$1"
cc="$2"
cxx="$3"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build="$tmp/build"
fail() {
    echo "check_subdirectory: $*" >&2
    exit 1
}

if ! cmake -S "$src/tests/consumer/subdirectory" -B "$build" -DVEXO_SOURCE_DIR="$src" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Java=ON -DCMAKE_DISABLE_FIND_PACKAGE_JNI=ON \
    >"$tmp/configure.log" 2>&1; then
    cat "$tmp/configure.log" >&2
    fail "configure failed"
fi
grep -q "no JDK 17 found: VEXO_BUILD_JAVA=OFF" "$tmp/configure.log" ||
    fail "configure did not say it builds without Java"
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
if ! cmake --build "$build" -j "$jobs" >"$tmp/build.log" 2>&1; then
    tail -n 40 "$tmp/build.log" >&2
    fail "build failed"
fi

# What was built: the library, the tool, the consumer, which runs.
ls "$build"/vexo_serial/libvexo_serial.so* >/dev/null || fail "no libvexo_serial.so"
[ -x "$build/vexo_serial/tools/vexo-serial" ] || fail "no vexo-serial"
"$build/vexo_serial/tools/vexo-serial" --version >/dev/null || fail "vexo-serial does not run"
"$build/consumer" >"$tmp/run.log" 2>&1 || {
    cat "$tmp/run.log" >&2
    fail "the consumer does not run"
}

# What was not: the test suite's targets and tests, the Java side.
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for t in $targets; do
    case "$t" in
        test_* | vexo_test_* | vexo_testbus | c_api_example | bench_* | vexo_binding_tests | \
            vexo_serial_java | vexo_demo | jvm_test_classes)
            fail "target $t is part of a consumer's build"
            ;;
    esac
done
built=$(find "$build" -type f \( -name '*.jar' -o -perm -u+x \( -name 'test_*' -o -name 'bench_*' \) \))
[ -z "$built" ] || fail "built for the tests or the Java side: $built"
[ ! -e "$build/vexo_serial/tests" ] || fail "the tests folder was configured"
if ctest --test-dir "$build" -N 2>/dev/null | grep -q "Test *#"; then
    fail "ctest knows tests: $(ctest --test-dir "$build" -N | grep "Test *#" | head -n 3)"
fi
if grep -rlq "/usr/lib/jvm" --include=flags.make "$build"; then
    fail "a compile line uses a JDK: $(grep -rl /usr/lib/jvm --include=flags.make "$build")"
fi
echo "check_subdirectory: the library and the tool built without a JDK, no test target"
