#!/usr/bin/env bash
# Throughput of the portable build against the Debian build, side by side in one run: the stream
# benchmark's --throughput (the receive path against `ffmpeg -threads 1`, 720p, 1080p, 1080x1920
# and 2160p) from each build, in turns, on the same encoded streams.
#
#   ./scripts/portable-bench.sh [PAIRS]        (default 3 pairs of runs, 3 rounds each)
#
# Builds orvanto-bench-stream in build/release (Debian's shared FFmpeg) and in build/portable
# (scripts/portable.sh must have run: the static prefix is reused from its cache). Each run
# times its pipeline against the same ffmpeg command, so load that comes and goes between runs
# cancels out of its "pipeline / ffmpeg" figure. The ratio printed per stream is the portable
# build's median figure over the Debian build's: 1.00 is the same speed, above 1 is slower.
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-3}
rounds=${ORVANTO_BENCH_ROUNDS:-3}
jobs=${ORVANTO_JOBS:-2}
debian=build/release
portable=${ORVANTO_PORTABLE_BUILD:-build/portable}
[ -f "$portable/CMakeCache.txt" ] || {
    echo "portable-bench: no $portable; run ./scripts/portable.sh first" >&2
    exit 1
}
[ -f "$debian/CMakeCache.txt" ] ||
    cmake -S . -B "$debian" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTO_WERROR=ON >/dev/null
for build in "$debian" "$portable"; do
    cmake -DORVANTO_BENCH=ON "$build" >/dev/null
    nice -n 19 cmake --build "$build" -j"$jobs" --target orvanto-bench-stream >/dev/null
done

media=${ORVANTO_BENCH_MEDIA:-build/bench-media}
mkdir -p "$media"
log=$(mktemp /tmp/orvanto-portable-bench.XXXXXX)
trap 'rm -f "$log"' EXIT
echo "portable-bench: $pairs pairs of runs, $rounds rounds each; load $(cut -d' ' -f1-3 /proc/loadavg)"
for pair in $(seq "$pairs"); do
    # Alternate which build goes first.
    order=("debian $debian" "portable $portable")
    [ $((pair % 2)) = 1 ] || order=("portable $portable" "debian $debian")
    for entry in "${order[@]}"; do
        read -r name build <<<"$entry"
        "$build/bench/stream/orvanto-bench-stream" --throughput --rounds "$rounds" --media "$media" |
            awk -F'\t' -v n="$name" '$1 == "RESULT" && $2 ~ /^Throughput / {
                sub(/^Throughput /, "", $2); sub(/: pipeline.*/, "", $2)
                split($3, f, " "); print n "\t" $2 "\t" f[1] }' >>"$log"
        echo "  pair $pair: $name done (load $(cut -d' ' -f1 /proc/loadavg))"
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '\n%-28s %14s %14s %18s\n' "stream" "debian p/ffm" "portable p/ffm" "portable / debian"
cut -f2 "$log" | awk '!seen[$0]++' | while read -r stream; do
    d=$(awk -F'\t' -v s="$stream" '$1 == "debian" && $2 == s { print $3 }' "$log" | median)
    p=$(awk -F'\t' -v s="$stream" '$1 == "portable" && $2 == s { print $3 }' "$log" | median)
    printf '%-28s %14.3f %14.3f %18.3f\n' "$stream" "$d" "$p" "$(awk -v a="$p" -v b="$d" 'BEGIN { print a / b }')"
done
echo "(medians over $pairs runs of each build; each run's figure is its median of $rounds rounds)"
