#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test suite: once in a
# plain build, once under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded source
# tests under ThreadSanitizer, and a smoke run of the fuzz targets. ORVANTO_SANITIZERS=0 skips
# the sanitizer builds, ORVANTO_FUZZ_SMOKE=0 the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# How long each stage took, printed at the end.
timings=()
started=$SECONDS
took() { # stage name: the time since the previous stage ended
    timings+=("$(printf '%-34s %4d s' "$1" $((SECONDS - started)))")
    started=$SECONDS
}

ORVANTO_GUI=1 ./scripts/setup.sh
took "setup"

echo "== format check"
# One major version everywhere: clang-format 14 and 22 disagree on a few places.
if command -v clang-format-22 >/dev/null; then
    mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find . -name '*.[ch]pp' -not -path './build*')
    clang-format-22 --dry-run --Werror "${sources[@]}"
else
    echo "format check skipped: no clang-format-22 here (this release's archive lacks it), and other versions format differently"
fi
took "format check"

build_and_test() {
    local dir=$1
    shift
    local label_args=()
    if [ -n "${CTEST_ARGS:-}" ]; then read -r -a label_args <<<"$CTEST_ARGS"; fi
    echo "== build $dir ($*)"
    cmake -S "$root" -B "$dir" -DORVANTO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    took "build $dir"
    echo "== test $dir"
    ctest --test-dir "$dir" --output-on-failure -j2 "${label_args[@]}"
    took "test $dir"
}

build_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${ORVANTO_SANITIZERS:-1}" = 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
    build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DORVANTO_SANITIZE=address -DORVANTO_BENCH=OFF
    export TSAN_OPTIONS=suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1
    CTEST_ARGS="-L threads" build_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DORVANTO_SANITIZE=thread -DORVANTO_BENCH=OFF
fi
if [ "${ORVANTO_FUZZ_SMOKE:-1}" = 1 ]; then
    echo "== fuzz targets: replay the corpus and regressions, then a short run of each"
    ./scripts/fuzz.sh --build-only
    took "build build/fuzz"
    ctest --test-dir build/fuzz --output-on-failure -L fuzz
    took "test build/fuzz"
fi
echo "== stage times"
printf '   %s\n' "${timings[@]}"
echo "== all tests passed"
