#!/usr/bin/env bash
# Cross-builds Quorvale-Launcher.exe, the test programs and the test suite for
# 64-bit Windows, then packs the ZIP:
#   scripts/build-windows.sh [folder] [extra cmake arguments]
# Installs what it needs (scripts/setup.sh windows), builds the dependencies
# once per machine (scripts/windows-deps.sh caches them), and sets Wine as the
# emulator so that `ctest` in the folder runs every test through Wine.
# With QV_SIGN_CERT and QV_SIGN_KEY (PEM files) the executable is signed with
# Authenticode before it is packed (scripts/sign-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true
bash scripts/setup.sh windows
deps=$(bash scripts/windows-deps.sh)
# New dependency versions live in a new folder: configure afresh, or the cache
# would keep finding the old ones.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^QV_WIN_DEPS:[A-Z]*=$deps\$" "$dir/CMakeCache.txt"; then
    fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DQV_WIN_DEPS="$deps" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" "$@" >/dev/null
cmake --build "$dir" -j"${QV_JOBS:-2}"
if [ -n "${QV_SIGN_CERT:-}" ] || [ -n "${QV_SIGN_KEY:-}" ]; then
    bash scripts/sign-windows.sh "$dir/Quorvale-Launcher.exe" "${QV_SIGN_CERT:?needs QV_SIGN_KEY too}" \
        "${QV_SIGN_KEY:?needs QV_SIGN_CERT too}"
fi
(cd "$dir" && cpack -G ZIP >/dev/null)
ls "$dir"/Quorvale-Launcher.exe "$dir"/Quorvale-Launcher-*.zip
