#!/bin/sh
# Rebuilds the generator and rewrites the committed images under assets/.
set -e; cd "$(dirname "$0")/../.."; cmake -S . -B build-artgen -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_ARTGEN=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null && cmake --build build-artgen --target qv_artgen -j 2 && build-artgen/tools/artgen/qv-artgen assets
