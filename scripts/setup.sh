#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Idempotent: only packages that are not installed yet are handed to apt.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ca-certificates
    libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev
    libexpected-dev zlib1g-dev libssl-dev libgtest-dev libbenchmark-dev libcpp-httplib-dev
    libsqlite3-dev libimgui-dev libglfw3-dev libstb-dev libx11-dev libsodium-dev
    tinyproxy-bin
    # fontconfig finds system fonts for characters the bundled fonts lack; the
    # tests draw Arabic, Hebrew and symbols from DejaVu Sans and Chinese,
    # Japanese and Korean from WenQuanYi Micro Hei (5 MB, the smallest CJK font).
    libfontconfig1-dev fonts-dejavu-core fonts-wqy-microhei
)
# Extra groups: "window" adds the virtual display, software OpenGL and input
# tools the real-window tests and screenshots need,
# "bench" adds the tools the benchmark compares against, "windows-check" the
# MinGW cross compiler that scripts/check-windows.sh uses, "windows" what the
# Windows build and its tests under Wine need (dpkg-dev for apt-get source,
# the autotools for libsodium's, osslsigncode for Authenticode),
# "fuzz" clang and its libFuzzer and sanitizer runtimes (scripts/fuzz.sh), "trace"
# strace, with which a test reads the order of a synchronisation's system calls,
# "sign" minisign, whose signatures the tests check the launcher accepts.
for group in "$@"; do
    case "$group" in
        window) packages+=(xvfb xauth libgl1-mesa-dri imagemagick xdotool) ;;
        front) packages+=(nginx-light) ;;  # the test of docs/deploy/nginx.conf
        bench) packages+=(nginx-light aria2 curl openssl coreutils findutils gzip time zsync) ;;
        windows-check) packages+=(g++-mingw-w64-x86-64-posix) ;;
        windows) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
                            dpkg-dev autoconf automake libtool osslsigncode wine wine64 xvfb xauth libgl1-mesa-dri) ;;
        fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
        trace) packages+=(strace) ;;
        sign) packages+=(minisign) ;;
        *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
