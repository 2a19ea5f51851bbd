#!/usr/bin/env bash
# The soak (not part of the tests): the built plug-in in a headless libobs with one Orvanto
# source, against a simulated phone that disconnects, stalls, sends bad packets, refuses
# connections, is unplugged and comes back at random, for at least [minutes] (default 10) and
# until the source opened 1,000 tunnels (about 30 minutes, as the source pauses for a second after
# each stream), at most three times [minutes]. Every fault is followed by a healthy phone whose pictures must come back; the
# process's descriptors and resident memory are sampled throughout. Prints a table of figures
# and exits non-zero when a stream did not recover or descriptors or memory grew.
#
#   ./scripts/soak.sh [minutes] [orvanto-soak options: --connections N, --seed S]
#
# Ctrl+C (or SIGTERM) ends the run after the current episode, with the table of what was reached.
# Needs what scripts/setup.sh installs. Builds in build/soak (or $ORVANTO_SOAK_BUILD).
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANTO_SOAK_BUILD:-build/soak}
minutes=10
if [ $# -gt 0 ]; then
    minutes=$1
    shift
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTO_TESTS=OFF \
    -DORVANTO_BENCH=OFF >/dev/null
cmake --build "$build" --target orvanto-soak -j"$(nproc)"
exec "$build/tools/soak/orvanto-soak" --minutes "$minutes" "$@"
