#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz (or $ORVANTO_FUZZ_BUILD) and runs each of them for a while.
#
#   ./scripts/fuzz.sh [seconds-per-target] [target...]   default 60 s, every target
#   ./scripts/fuzz.sh --build-only                       configure and build, run nothing
#
# Each run starts from a copy of fuzz/corpus/<target>/ in a scratch folder, so the committed
# corpus is left alone; ORVANTO_FUZZ_KEEP=1 merges what a run found into it (minimised by
# libFuzzer's -merge). Crash inputs are kept in build/fuzz/artifacts/; to make one a regression
# input, fix the fault and copy the file to fuzz/regressions/<target>/ (replayed by ctest).
#
# The smoke tests CI runs: ./scripts/fuzz.sh --build-only && ctest --test-dir build/fuzz -L fuzz
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ORVANTO_FUZZ_BUILD:-build/fuzz} # another build folder, relative to the project

build_only=0
seconds=60
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
elif [ -n "${1:-}" ]; then
    seconds=$1
    shift
fi
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [seconds-per-target] [target...] | --build-only" >&2
    exit 2
    ;;
esac

echo "== build $build"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTO_FUZZ=ON -DORVANTO_BENCH=OFF \
    -DORVANTO_WERROR=ON >/dev/null
cmake --build "$build" --target orvanto_fuzzers -j"$(nproc)"
[ "$build_only" = 1 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$root/$build/artifacts
mkdir -p "$artifacts"

failed=0
summary=()
while read -r name binary max_len; do
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
        continue
    fi
    corpus=$work/$name
    mkdir -p "$corpus"
    cp "$root/fuzz/corpus/$name/"* "$corpus/"
    echo "== $name: $seconds s (-max_len=$max_len)"
    log=$work/$name.log
    status=0
    nice "$binary" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1 || true
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    if [ "$status" = 0 ]; then
        result=ok
    else
        result="FAILED (exit $status; see above)"
        failed=1
        grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" | head -n 20 || true
    fi
    summary+=("$(printf '%-20s %8s s %12s execs %8s/s  %5s inputs  %s' "$name" "$seconds" \
        "${execs:-?}" "${rate:-?}" "$(ls "$corpus" | wc -l)" "$result")")
    if [ "${ORVANTO_FUZZ_KEEP:-0}" = 1 ] && [ "$status" = 0 ]; then
        "$binary" -merge=1 -max_len="$max_len" "$root/fuzz/corpus/$name" "$corpus" >/dev/null 2>&1
    fi
done <"$build/fuzz/targets.txt"

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
