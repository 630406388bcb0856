#!/usr/bin/env bash
# Compiles the Windows-specific sources (and the core sources with Windows
# branches) with the MinGW cross compiler, syntax only: the Windows build is
# not made here, but its code must not rot. Needs `scripts/setup.sh windows-check`.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
    echo "check-windows.sh: $cxx not found; run scripts/setup.sh windows-check" >&2
    exit 2
fi

# Header-only libraries come from the host's include folder; expose only their
# own folders, never the host's system headers.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/tl "$shim/tl"
ln -s /usr/include/nlohmann "$shim/nlohmann"
ln -s /usr/include/CLI "$shim/CLI"
ln -s /usr/include/spdlog "$shim/spdlog"
ln -s /usr/include/fmt "$shim/fmt"

sources=(
    src/core/platform/windows.cpp
    src/core/platform/proxy_windows.cpp
    src/core/platform/file_windows.cpp
    src/core/platform/files_windows.cpp
    src/core/net/proxy.cpp
    src/core/platform/command_line.cpp
    src/core/launch/launch.cpp
    src/core/update/update.cpp
    src/core/release/release_trust.cpp
    src/core/base/text.cpp
    src/core/sync/verify_and_download.cpp
    src/core/platform/file_io.cpp
    src/core/settings/launcher_folders.cpp
    src/main/main.cpp
    src/main/cli.cpp
)
# The version as CMake's project() gives it, its one source.
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-windows.sh: no project version in CMakeLists.txt" >&2; exit 2; }
status=0
for source in "${sources[@]}"; do
    echo "windows check: $source"
    "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wno-missing-field-initializers \
        -I src -isystem "$shim" \
        -DQV_DEFAULT_SERVER_ORIGIN='"https://launcher.quorvale.example"' \
        -DQV_LAUNCHER_VERSION="\"$version\"" \
        "$source" || status=1
done
exit $status
