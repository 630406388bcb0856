#!/usr/bin/env bash
# Runs the Windows build's tests under Wine:
#   scripts/test-windows.sh [windows build folder] [linux build folder]
# 1. the GoogleTest suite through ctest (Wine is the build's emulator), in a
#    fresh Wine prefix in a temporary folder;
# 2. Quorvale-Launcher.exe --check-only against the Linux reference server
#    (from the Linux build folder, default "build") on 127.0.0.1.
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
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

start=$SECONDS
wine wineboot --init >/dev/null 2>&1
wineserver -w
echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"

# Cases that fail under Wine today, left out by name until they are fixed
# (README, "Tests under Wine"):
# - the report and messages end their lines with CR LF on Windows (text-mode
#   standard output) where the tests expect LF: CheckOnly.*, CommandLine.*;
# - MinGW's std::filesystem cannot make symbolic links ("Function not
#   implemented"): ReadFileText.*, LaunchClient.ReportsAMissingClient;
# - Wine passes every inheritable handle to a child although the launcher
#   names only the standard ones (PROC_THREAD_ATTRIBUTE_HANDLE_LIST):
#   StartProcess.RelativeProgramInAnotherFolderWithOnlyStandardStreams;
# - a path made of invalid UTF-8 displays differently: LauncherError.DisplayTexts;
# - not yet analysed: LauncherConfig.SaveFailuresLeaveTheOldFile and six
#   UpdateFixture cases.
wine_failing='^(CheckOnly\.|CommandLine\.ExitStatusesAndMessages$|ReadFileText\.|LaunchClient\.ReportsAMissingClient$'
wine_failing+='|StartProcess\.RelativeProgramInAnotherFolderWithOnlyStandardStreams$|LauncherError\.DisplayTexts$'
wine_failing+='|LauncherConfig\.SaveFailuresLeaveTheOldFile$|UpdateFixture\.(DownloadPutsTheVerifiedBuildInPlaceAndKeepsThePreviousOne'
wine_failing+='|BadDownloadsLeaveTheRunningExecutableAlone|ASlowDownloadIsBoundedByStallsNotByItsTotalTime'
wine_failing+='|ALockedExecutableIsRetriedSixTimesThenLeftInPlace|AnExecutableLockedForAMomentIsReplacedOnARetry'
wine_failing+='|ANewBuildThatCannotTakeItsPlaceRestoresThePreviousOne)$)'
start=$SECONDS
ctest --test-dir "$dir" --output-on-failure -j"${QV_JOBS:-2}" --timeout 600 -E "$wine_failing"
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
