#!/usr/bin/env bash
# Cross-builds the Windows dependencies from Debian's source packages into a
# cache folder keyed by their versions, and prints that folder's path (the
# prefix that the toolchain file's QV_WIN_DEPS names). A machine that already
# has the folder for the same versions rebuilds nothing.
#   scripts/windows-deps.sh            (needs `scripts/setup.sh windows`)
# Built: GLFW, nghttp2 (the library only, static), libcurl (Schannel TLS,
# HTTP/2 through nghttp2, zlib), Dear ImGui with its GLFW and
# OpenGL 3 back ends, libsodium (static, minimal: Ed25519 and BLAKE2b for
# signed releases; Windows' CNG has neither), GoogleTest. Copied: the
# header-only libraries.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QV_JOBS:-2}
cache_root=${QV_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvale-win-deps}
cross=x86_64-w64-mingw32
log() { echo "windows-deps: $*" >&2; }

# A private apt source list reaches Debian's source packages without touching
# the machine's apt configuration; the mirror and release are the machine's own.
apt_dir="$cache_root/apt"
mkdir -p "$apt_dir/lists/partial"
sources=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources" ]; then
    mirror=$(awk '/^URIs:/ {print $2; exit}' "$sources")
    suite=$(awk '/^Suites:/ {print $2; exit}' "$sources")
else
    read -r _ mirror suite _ < <(grep -m1 '^deb ' /etc/apt/sources.list)
fi
echo "deb-src $mirror $suite main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
          -o "Dir::State::Lists=$apt_dir/lists" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update >&2

src_version() { apt-get "${apt_opts[@]}" -qq source --print-uris "$1" | awk '/\.dsc/ {print $2; exit}'; }
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }
revision=6  # raise when the build steps below change
key_text="rev=$revision
$(src_version glfw3) $(src_version nghttp2) $(src_version curl) $(src_version imgui) $(src_version cpp-httplib) $(src_version libsodium)
googletest=$(pkg_version googletest) gcc=$(pkg_version g++-mingw-w64-x86-64-posix) zlib=$(pkg_version libz-mingw-w64-dev)
json=$(pkg_version nlohmann-json3-dev) toml=$(pkg_version libtomlplusplus-dev) cli11=$(pkg_version libcli11-dev)
expected=$(pkg_version libexpected-dev) spdlog=$(pkg_version libspdlog-dev) fmt=$(pkg_version libfmt-dev)
stb=$(pkg_version libstb-dev) httplib=$(pkg_version libcpp-httplib-dev)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
    log "cached: $prefix"
    echo "$prefix"
    exit 0
fi

log "building into $prefix"
start=$SECONDS
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER $cross-gcc-posix)
set(CMAKE_CXX_COMPILER $cross-g++-posix)
set(CMAKE_RC_COMPILER $cross-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$cross $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
cmake_build() {  # source folder, build folder, extra arguments
    local src=$1 build=$2
    shift 2
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
    cmake --build "$build" -j"$jobs" >/dev/null
    cmake --install "$build" >/dev/null
}

(cd "$work" && apt-get "${apt_opts[@]}" -qq source glfw3 nghttp2 curl imgui cpp-httplib libsodium >/dev/null 2>&1)
licences="$prefix/share/licences"
mkdir -p "$licences"

log "GLFW"
glfw_src=$(find "$work" -maxdepth 1 -type d -name 'glfw3-*')
cmake_build "$glfw_src" "$work/build-glfw" -DBUILD_SHARED_LIBS=OFF \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
cp "$glfw_src/LICENSE.md" "$licences/GLFW-LICENSE.md"

log "nghttp2"
nghttp2_src=$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*')
# MinGW has both clock_gettime and GetTickCount64, a pair with which 1.52's
# nghttp2_time.c calls a function it did not compile: keep to GetTickCount64.
cmake_build "$nghttp2_src" "$work/build-nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_STATIC_LIB=ON -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF
cp "$nghttp2_src/COPYING" "$licences/nghttp2-COPYING"

log "libcurl (Schannel, HTTP/2)"
curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*')
# NGHTTP2_STATICLIB: without it nghttp2.h declares its functions as imported from a DLL.
cmake_build "$curl_src" "$work/build-curl" -DBUILD_SHARED_LIBS=OFF -DCURL_USE_SCHANNEL=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DCURL_USE_OPENSSL=OFF -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none  # Schannel uses the Windows store, not this machine's files
cp "$curl_src/COPYING" "$licences/curl-COPYING"

log "Dear ImGui"
imgui_src=$(find "$work" -maxdepth 1 -type d -name 'imgui-*')
mkdir -p "$prefix/include/imgui/backends" "$work/build-imgui"
imgui_files=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
             backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp misc/cpp/imgui_stdlib.cpp)
objects=()
for f in "${imgui_files[@]}"; do
    obj="$work/build-imgui/$(basename "$f" .cpp).o"
    $cross-g++-posix -std=c++17 -O2 -I "$imgui_src" -I "$prefix/include" -c "$imgui_src/$f" -o "$obj" &
    objects+=("$obj")
    [ "$(jobs -rp | wc -l)" -lt "$jobs" ] || wait -n
done
wait
$cross-ar rcs "$prefix/lib/libimgui.a" "${objects[@]}"
cp "$imgui_src"/imgui.h "$imgui_src"/imconfig.h "$imgui_src"/imgui_internal.h "$imgui_src"/imstb_*.h \
   "$imgui_src/misc/cpp/imgui_stdlib.h" "$prefix/include/imgui/"
cp "$imgui_src"/backends/imgui_impl_glfw.h "$imgui_src"/backends/imgui_impl_opengl3*.h "$prefix/include/imgui/backends/"
cp "$imgui_src/LICENSE.txt" "$licences/imgui-LICENSE.txt"

log "libsodium"
sodium_src=$(find "$work" -maxdepth 1 -type d -name 'libsodium-*')
(cd "$sodium_src" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure --host=$cross CC=$cross-gcc-posix --prefix="$prefix" --disable-shared --enable-static \
        --enable-minimal --disable-dependency-tracking >/dev/null 2>&1 &&
    make -j"$jobs" >/dev/null 2>&1 && make install >/dev/null 2>&1)
cp "$sodium_src/LICENSE" "$licences/libsodium-LICENSE"

log "GoogleTest"
cmake_build /usr/src/googletest "$work/build-gtest" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF

log "header-only libraries"
for d in tl nlohmann toml++ CLI spdlog fmt stb; do
    cp -a "/usr/include/$d" "$prefix/include/"
done
# Debian's httplib.h is split for its shared library; the source package has
# the original single header, used header-only here (tests only).
httplib_src=$(find "$work" -maxdepth 1 -type d -name 'cpp-httplib-*')
cp -p "$httplib_src/httplib.h" "$prefix/include/"
# Also linked statically: zlib, the MinGW-w64 runtime (winpthreads) and GCC's.
for p in libz-mingw-w64-dev mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix-runtime \
         nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libexpected-dev libspdlog-dev libfmt-dev libstb-dev; do
    cp "/usr/share/doc/$p/copyright" "$licences/$p-copyright" 2>/dev/null || true
done

printf '%s\n' "$key_text" > "$prefix/versions.txt"
touch "$prefix/.complete"
log "done in $((SECONDS - start)) s"
echo "$prefix"
