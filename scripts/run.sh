#!/usr/bin/env bash
# The demo: sets up, builds, creates a sample game (once), starts the reference
# server on a free loopback port and the launcher against it. Arguments are
# passed on to the launcher. Stopping the launcher stops the server.
#
#   QV_DEMO_SIZE_MB   size of the sample game's data files in MiB (default 300)
#
# Everything the demo writes lives in demo/ (git-ignored): the server's game
# folder, its account database and log, and the launcher's own game folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
bash scripts/build.sh build

refserver=$root/build/tools/qv-refserver
launcher=$root/build/Quorvale-Launcher
demo=$root/demo
size_mb=${QV_DEMO_SIZE_MB:-300}
source_dir=$demo/server-game
mkdir -p "$demo"

# The sample game is written once per size; a half-written one is never reused
# because it only gets its name when complete.
if [ ! -d "$source_dir" ] || [ "$(cat "$demo/server-game.size-mb" 2>/dev/null)" != "$size_mb" ]; then
    echo "run.sh: creating a ${size_mb} MiB sample game in $source_dir" >&2
    rm -rf "$source_dir" "$source_dir.part"
    "$refserver" sample-game "$source_dir.part" --size-mb "$size_mb" \
        --client "$root/build/tools/tho_client.exe" >&2
    mv "$source_dir.part" "$source_dir"
    echo "$size_mb" >"$demo/server-game.size-mb"
else
    echo "run.sh: reusing the sample game in $source_dir" >&2
fi

server_pid=
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The version names the content, so a different size is a new version.
"$refserver" serve --port 0 --game-dir "$source_dir" --data-dir "$demo/server-data" \
    --news "$root/tools/demo/news.json" --launcher "$launcher" --game-version "demo-${size_mb}mb" \
    >"$demo/server.out" 2>"$demo/server.log" &
server_pid=$!

# The server announces its address once it accepts requests (after hashing the game).
url=
for _ in $(seq 1200); do
    line=$(grep -m1 '^listening on ' "$demo/server.out" || true)
    if [ -n "$line" ]; then
        url=${line#listening on }
        break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "run.sh: the reference server did not start:" >&2
        tail -n 20 "$demo/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$url" ]; then
    echo "run.sh: the reference server did not announce its address in time; see $demo/server.log" >&2
    exit 1
fi
echo "run.sh: reference server at $url (log: $demo/server.log)" >&2

args=(--server "$url" --game-dir "$demo/install")
# Exit status 1 means the window could not be created; then, and without any
# display, print the check-only report instead.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    status=0
    "$launcher" "${args[@]}" "$@" || status=$?
    if [ "$status" -ne 1 ]; then
        exit "$status"
    fi
    echo "run.sh: no launcher window; printing the check-only report instead" >&2
fi
status=0
"$launcher" "${args[@]}" --check-only "$@" || status=$?
exit "$status"
