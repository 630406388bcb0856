#!/usr/bin/env bash
# Builds the launcher with three download mirrors compiled in (QV_DOWNLOAD_ORIGIN
# as a ";"-separated list) and runs a synchronisation through what it compiled:
#   scripts/mirror-build.sh [folder] [extra cmake arguments]
# The default server and the origins are ports of 127.0.0.1; the test starts the
# server, a mirror that serves wrong bytes and a good one there, and leaves the
# first mirror dead (download_origins_test, BuiltInMirrors).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-mirrors}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DQV_BUILD_BENCH=OFF \
    -DQV_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:47180 \
    "-DQV_DOWNLOAD_ORIGIN=http://127.0.0.1:47181;http://127.0.0.1:47182;http://127.0.0.1:47183" \
    "$@" >/dev/null
cmake --build "$dir" -j"${QV_JOBS:-2}" --target quorvale_launcher download_origins_test
out=$("$dir/tests/download_origins_test" --gtest_filter='BuiltInMirrors.*' 2>&1) || {
    echo "$out"
    exit 1
}
echo "$out"
# A skipped case passes in gtest's eyes; here it means the list never arrived.
if ! grep -q '^\[       OK \] BuiltInMirrors\.' <<<"$out"; then
    echo "mirror-build.sh: the built-in mirrors case did not run" >&2
    exit 1
fi
