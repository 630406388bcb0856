#!/usr/bin/env bash
# The launcher's window against a minimal window of the same toolkit, in one
# run under a virtual display (Xvfb, Mesa's software OpenGL): time from process
# start to the first frame, frames and CPU time while idle, resident memory.
# Needs a build with the benchmarks (build-bench, made by bench/run.sh, or
# pass another build folder).
#
#   bash bench/window.sh [--rounds N] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5
if [ "${1:-}" = "--rounds" ]; then rounds=$2; shift 2; fi
build=${1:-build-bench}

bash scripts/setup.sh window
if [ ! -x "$build/bench/qv_window_baseline" ]; then
    BUILD_TYPE=Release bash scripts/build.sh "$build" -DQV_BUILD_TESTS=OFF
fi
launcher=$(realpath "$build/Quorvale-Launcher")
baseline=$(realpath "$build/bench/qv_window_baseline")

work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"

# The launcher runs from a copy so its settings file stays in the work folder;
# its server is a closed local port, so it shows the offline state.
cp "$launcher" "$work/Quorvale-Launcher"
port=9  # discard: nothing listens there

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# run NAME COMMAND...: prints "first_frame_ms idle_frames idle_cpu_ms rss_mib"
measure() {
    local log=$work/log
    : >"$log"
    SPDLOG_LEVEL=debug "$@" >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 200); do grep -q 'frame 1 ' "$log" && break; sleep 0.05; done
    sleep 3  # settle: the launcher's first refresh, hover frames
    local frames0 cpu0 frames1 cpu1
    frames0=$(grep -c '\] frame \|^frame ' "$log" || true)
    cpu0=$(ticks $pid)
    sleep 5
    frames1=$(grep -c '\] frame \|^frame ' "$log" || true)
    cpu1=$(ticks $pid)
    local first
    first=$(grep -m1 -o 'frame 1 .*at [0-9]* ms' "$log" | grep -o '[0-9]* ms' | cut -d' ' -f1)
    local rss
    rss=$(rss_kib $pid)
    kill $pid; wait $pid 2>/dev/null || true
    local hz
    hz=$(getconf CLK_TCK)
    echo "$first $((frames1 - frames0)) $(( (cpu1 - cpu0) * 1000 / hz )) $((rss / 1024))"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -a L B
for i in $(seq "$rounds"); do
    L+=("$(measure "$work/Quorvale-Launcher" --server "http://127.0.0.1:$port" --game-dir "$work/game")")
    B+=("$(measure "$baseline")")
done
col() { local n=$1; shift; for r in "$@"; do echo "$r" | cut -d' ' -f"$n"; done | median; }
lf=$(col 1 "${L[@]}"); bf=$(col 1 "${B[@]}")
li=$(col 2 "${L[@]}"); bi=$(col 2 "${B[@]}")
lc=$(col 3 "${L[@]}"); bc=$(col 3 "${B[@]}")
lr=$(col 4 "${L[@]}"); br=$(col 4 "${B[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "| measure (median of $rounds) | launcher | minimal window | ratio |"
echo "|---|---|---|---|"
echo "| first frame after start (ms) | $lf | $bf | $(ratio "$lf" "$bf") |"
echo "| frames in 5 s idle | $li | $bi | - |"
echo "| CPU time in 5 s idle (ms) | $lc | $bc | - |"
echo "| resident memory idle (MiB) | $lr | $br | $(ratio "$lr" "$br") |"
