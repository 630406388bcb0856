#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window tests start their own virtual display.
bash scripts/setup.sh window front trace sign
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
