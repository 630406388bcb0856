#!/usr/bin/env bash
# Sets up, builds and starts the launcher. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec ./build/Quorvale-Launcher --check-only "$@"
