#!/usr/bin/env bash
# Runs the Windows build's tests under Wine:
#   scripts/test-windows.sh [windows build folder] [linux build folder]
# 1. the GoogleTest suite through ctest (Wine is the build's emulator), in a
#    fresh Wine prefix in a temporary folder;
# 2. Quorvale-Launcher.exe --check-only against the Linux reference server
#    (from the Linux build folder, default "build") on 127.0.0.1;
# 3. the executable's window under Wine on a virtual display: every tab
#    photographed, a sign-up and a repair run (the Linux build's
#    wine_window_test drives it).
# Needs scripts/build-windows.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
linux_dir=${2:-build}

export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and asking for them would wait on a dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
export WINEPREFIX
work=$(mktemp -d)
server_pid=
twin_mounted=
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -z "$twin_mounted" ] || umount "$work/twin-ro" 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

# A folder the launcher cannot write, as Program Files is without administrator
# rights: one folder, seen writable and through a read-only bind mount (root
# only; Wine running as root ignores permissions). Tests that need it skip
# without it.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/twin-rw" "$work/twin-ro"
    if mount --bind "$work/twin-rw" "$work/twin-ro" 2>/dev/null; then
        twin_mounted=1
        if mount -o remount,ro,bind "$work/twin-ro" 2>/dev/null; then
            export QV_WRITABLE_TWIN="Z:${work//\//\\}\\twin-rw" QV_READ_ONLY_TWIN="Z:${work//\//\\}\\twin-ro"
        fi
    fi
fi

start=$SECONDS
wine wineboot --init >/dev/null 2>&1
wineserver -w
# One server for the whole run: a test starting just as an idle server quits
# fails with "recvmsg: Connection reset by peer". Wine's own background
# processes start here, away from the pipes through which ctest reads a test's
# output (a pipe they held open would never end).
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"

# The prefix has none of Windows' fonts; a test places these Linux ones in its
# Fonts folder under Windows' names for the system-font fallback.
export QV_TEST_FONT_DIR='Z:\usr\share\fonts\truetype'

start=$SECONDS
# Under Wine with two jobs the soak test takes 15-50 s here and every other test
# under 15 s; a test still running after 120 s hangs, and costs two minutes
# rather than ten.
ctest --test-dir "$dir" --output-on-failure -j"${QV_JOBS:-2}" --timeout 120
echo "test-windows: suite under Wine in $((SECONDS - start)) s"

# The real executable against the real server: the same check the README gives
# for Linux, with the Windows program's output redirected to a file.
refserver="$linux_dir/tools/qv-refserver"
if [ ! -x "$refserver" ]; then
    echo "test-windows: $refserver missing; build the Linux tree first (scripts/build.sh)" >&2
    exit 1
fi
"$refserver" sample-game "$work/game" --size-mb 0.05 >/dev/null
"$refserver" serve --game-dir "$work/game" --port 0 --data-dir "$work/data" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" && break
    sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$url" ] || { echo "test-windows: the reference server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
cp "$dir/Quorvale-Launcher.exe" "$work/"
status=0
wine "$work/Quorvale-Launcher.exe" --check-only --server "$url" >"$work/report.txt" 2>"$work/report.err" || status=$?
cat "$work/report.txt"
if [ "$status" -ne 0 ] || ! tail -n1 "$work/report.txt" | tr -d '\r' | grep -q '^Server OK  : '; then
    echo "test-windows: --check-only against the reference server failed (status $status)" >&2
    cat "$work/report.err" >&2
    exit 1
fi
echo "test-windows: --check-only against the reference server: OK"

# The window: Wine draws it with Mesa on the test's own Xvfb. Wine's
# background processes of the run above have no display; they end first so
# that the window test's own start brings them up on its display.
wineserver -k
wineserver -w
wine_window_test="$linux_dir/tests/wine_window_test"
start=$SECONDS
QV_WINDOWS_LAUNCHER="$PWD/$dir/Quorvale-Launcher.exe" "$wine_window_test" >"$work/window.log" 2>&1 || {
    grep -v '\[debug\]' "$work/window.log" >&2
    echo "test-windows: the window under Wine failed" >&2
    exit 1
}
if ! grep -q '^\[  PASSED  \] 1 test' "$work/window.log"; then
    grep -v '\[debug\]' "$work/window.log" >&2
    echo "test-windows: the window test did not run" >&2
    exit 1
fi
echo "test-windows: the window under Wine (tabs, sign-up, repair run): OK in $((SECONDS - start)) s"
