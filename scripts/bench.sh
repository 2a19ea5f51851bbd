#!/usr/bin/env bash
# Builds a release build in build/bench, runs every benchmark and prints one table: each figure,
# what was measured, its target and whether it was met. Takes about 30 minutes (65 with --long).
#
#   scripts/bench.sh [--long] [--sync-only]
#
#   --long       the memory figure streams for 10 minutes instead of 1, and the sync runs at
#                0 and +-300 ppm last 10 minutes instead of 2
#   --sync-only  only the sync benchmark (picture and sound in OBS's output): about 16 minutes,
#                40 with --long
#
# The benchmarks (bench/stream, bench/obs, bench/overload, bench/sync) print their details as they
# go; the full output is kept in build/bench/bench-<date>.log. Timing on a shared machine is noisy:
# each figure is a median, ratios against ffmpeg come from runs side by side, and the load average
# is printed with the table. ORVANTO_BENCH_BUILD sets another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

obs_args=()
sync_args=(--minutes 2)
sync_only=0
for arg in "$@"; do
    case "$arg" in
    --long)
        obs_args+=(--long)
        sync_args=(--minutes 10)
        ;;
    --sync-only) sync_only=1 ;;
    -h | --help)
        sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "bench.sh: unknown option $arg (try --help)" >&2
        exit 2
        ;;
    esac
done

./scripts/setup.sh
build=${ORVANTO_BENCH_BUILD:-build/bench}
echo "== build $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvanto orvanto-bench-stream orvanto-bench-obs \
    orvanto-bench-overload orvanto-bench-sync
media=$build/media # encoded test streams, kept between runs
mkdir -p "$media"
log=$build/bench-$(date +%Y%m%d-%H%M%S).log
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

: >"$log"
if [ "$sync_only" = 0 ]; then
    "$build/bench/stream/orvanto-bench-stream" --media "$media" 2>&1 | tee -a "$log"
    "$build/bench/obs/orvanto-bench-obs" --media "$media" "${obs_args[@]}" 2>&1 | tee -a "$log"
    "$build/bench/overload/orvanto-bench-overload" --media "$media" 2>&1 | tee -a "$log"
fi
"$build/bench/sync/orvanto-bench-sync" --media "$media" "${sync_args[@]}" 2>&1 | tee -a "$log"

minutes=$((($(date +%s) - started + 30) / 60))
echo
echo "Orvanto benchmarks, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, ${minutes} min;" \
    "load average at start ${start_load}, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
awk -F'\t' '
    BEGIN { print "| figure | measured | target | |"; print "|---|---|---|---|" }
    $1 == "RESULT" { printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5; if ($5 ~ /missed/) missed++ }
    END { if (missed) printf "\n%d figure(s) missed their target; the log says more.\n", missed }
' "$log"
echo
echo "log: $log"
