#!/usr/bin/env bash
# Installs what is missing, builds Orvanto and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target orvanto orvanto-demo
exec build/release/tools/demo/orvanto-demo "$@"
