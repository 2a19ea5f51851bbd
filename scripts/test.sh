#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test suite: once in a
# plain build, once under AddressSanitizer + UndefinedBehaviorSanitizer, the suites that start
# threads (label threads) under ThreadSanitizer, and a smoke run of the fuzz targets. The builds
# are CMakePresets.json's ci, ci-asan and ci-tsan (build/release, build/asan, build/tsan).
#
#   ./scripts/test.sh
#
# ORVANTO_SANITIZERS=0 skips the sanitizer builds, ORVANTO_FUZZ_SMOKE=0 the fuzz targets. A skipped
# suite is listed with its reason; one named in ORVANTO_REQUIRED_TESTS (space-separated ctest
# names; CI sets it) fails the run.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/ctest.sh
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

build_and_test() { # preset, its build folder, ctest's arguments...
    local preset=$1 dir=$2
    shift 2
    echo "== build $dir (preset $preset)"
    cmake --preset "$preset" >/dev/null
    cmake --build "$dir" -j"$jobs"
    took "build $dir"
    echo "== test $dir"
    checked_ctest "$dir" -j2 "$@"
    took "test $dir"
}

build_and_test ci build/release

if [ "${ORVANTO_SANITIZERS:-1}" = 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
    build_and_test ci-asan build/asan
    export TSAN_OPTIONS=suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1
    build_and_test ci-tsan build/tsan -L threads
fi
if [ "${ORVANTO_FUZZ_SMOKE:-1}" = 1 ]; then
    echo "== fuzz targets: replay the corpus and regressions, then a short run of each"
    ./scripts/fuzz.sh --build-only
    took "build build/fuzz"
    checked_ctest build/fuzz -L fuzz
    took "test build/fuzz"
fi
echo "== stage times"
printf '   %s\n' "${timings[@]}"
echo "== all tests passed"
