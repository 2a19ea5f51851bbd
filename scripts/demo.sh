#!/usr/bin/env bash
# The demo: installs what is missing (scripts/setup.sh), builds the plug-in and orvanto-demo in
# build/release (CMakePresets.json's dev preset) and shows the phone simulator's camera in a
# headless OBS (libobs) for a few seconds; prints the status line, the frames shown, the frame
# rate and the sound level, and saves OBS's output picture. Leaves nothing running.
#
#   ./scripts/demo.sh [options]          the options are orvanto-demo's:
#     --seconds N      how long to show the phone (default 5)
#     --png PATH       where to save OBS's output picture (default orvanto-demo.png)
#     --size WxH       the simulated camera's picture size (default 1280x720)
#     --file PATH      play an Annex-B H.264 file instead of the test pattern
#     --module PATH    the orvanto.so to load (default: the one built with this)
. "$(dirname "$0")/lib/help.sh" && script_help "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build build/release -j"$(nproc)" --target orvanto orvanto-demo
exec build/release/tools/demo/orvanto-demo "$@"
