#!/usr/bin/env bash
# Patches of one large file: bytes fetched and time for the launcher's delta
# (chunk index + single ranges), a whole download, and zsync, all against the
# same nginx on 127.0.0.1. Three new versions of one old file: 10 scattered
# 1 MiB edits, 5 MiB inserted in the middle, 64 MiB appended.
#
#   bash bench/delta.sh [--size-mib N] [--work DIR] [--bin DIR] [--clean]
#
#   --size-mib N  size of the old file (default 2048)
#   --work DIR    work folder (default ${TMPDIR:-/tmp}/qv-delta-bench)
#   --bin DIR     a build folder that already holds tools/qv-refserver and
#                 bench/qv_sync_bench (default: builds build-bench in Release)
#   --clean       removes the work folder at the end
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

size_mib=2048
work="${TMPDIR:-/tmp}/qv-delta-bench"
bin=""
clean=0
while [ $# -gt 0 ]; do
    case "$1" in
        --size-mib) size_mib=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --bin) bin=$2; shift 2 ;;
        --clean) clean=1; shift ;;
        -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
        *) echo "delta.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

bash scripts/setup.sh bench
if [ -z "$bin" ]; then
    BUILD_TYPE=Release bash scripts/build.sh build-bench -DQV_BUILD_TESTS=OFF
    bin="$repo/build-bench"
else
    cmake --build "$bin" --target qv_refserver qv_sync_bench >/dev/null
fi
bin=$(cd "$bin" && pwd)
refserver="$bin/tools/qv-refserver"
sync_bench="$bin/bench/qv_sync_bench"

mkdir -p "$work"
work=$(cd "$work" && pwd)
need_mib=$((size_mib * 5 + 512))
avail_mib=$(df -P -k "$work" | awk 'NR == 2 { printf "%d", $4 / 1024 }')
if [ "$need_mib" -gt "$avail_mib" ]; then
    echo "delta.sh: about $need_mib MiB needed in $work, $avail_mib MiB free" >&2
    exit 1
fi

# Deterministic incompressible bytes: AES-CTR over zeros, keyed by a label.
# openssl ends on the closed pipe once head has enough: not a failure.
bytes() { (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:$1" -pbkdf2 </dev/zero 2>/dev/null | head -c "$2"); }
mib=1048576

old="$work/old.pak"
if [ ! -f "$old" ] || [ "$(stat -c %s "$old")" -ne $((size_mib * mib)) ]; then
    bytes old "$((size_mib * mib))" > "$old"
fi

# ---- the three new versions ------------------------------------------------------
make_version() {
    local name=$1 out="$work/new-$1.pak"
    case "$name" in
        edits)
            cp "$old" "$out"
            for i in $(seq 1 10); do
                local at=$(( (size_mib * mib / 11) * i ))
                bytes "edit$i" "$mib" | dd of="$out" bs=1M seek="$at" oflag=seek_bytes conv=notrunc status=none
            done
            changed=$((10 * mib)) ;;
        insert)
            local half=$((size_mib / 2 * mib))
            { head -c "$half" "$old"; bytes insert $((5 * mib)); tail -c +$((half + 1)) "$old"; } > "$out"
            changed=$((5 * mib)) ;;
        append)
            { cat "$old"; bytes append $((64 * mib)); } > "$out"
            changed=$((64 * mib)) ;;
    esac
}

# ---- nginx on 127.0.0.1, with a log of every request's body bytes -----------------
source bench/nginx.sh
ngx="$work/nginx"
www="$work/www"
rm -rf "$ngx" && mkdir -p "$ngx"
cleanup() {
    stop_nginx
    if [ "$clean" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
write_nginx_conf() {
    {
        nginx_conf_head 2
        cat <<CONF
http {
    log_format bytes '\$request_uri \$status \$body_bytes_sent "\$http_range"';
    access_log $ngx/access.log bytes;
    sendfile on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    types { }
CONF
        nginx_temp_paths
        cat <<CONF
    server {
        listen 127.0.0.1:$1;
        root $www;
    }
}
CONF
    } > "$ngx/nginx.conf"
}
start_nginx delta.sh

# Body bytes nginx sent since the log was last emptied.
sent() { awk '{ s += $3 } END { printf "%.0f\n", s }' "$ngx/access.log"; }
reset_log() { : > "$ngx/access.log"; }
now() { date +%s.%N; }

printf '%s\n' "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg); old file $size_mib MiB; nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(zsync -V 2>&1 | head -1)"
printf '%-8s %-7s %14s %10s %9s\n' case method "bytes fetched" "× changed" seconds
for name in edits insert append; do
    make_version "$name"
    new="$work/new-$name.pak"
    rm -rf "$www" && mkdir -p "$www/api/v1/files" "$www/zs"
    ln "$new" "$www/api/v1/files/big.pak"
    "$refserver" manifest "$www/api/v1/files" "$www/api/v1/manifest.gz" --chunk-index >/dev/null
    index_bytes=$(stat -c %s "$www/api/v1/files/big.pak.cdx")
    zsyncmake -u "$base/api/v1/files/big.pak" -o "$www/zs/big.pak.zsync" "$new" >/dev/null 2>&1
    sync  # what the publishing steps wrote must not slow the timings down

    run_case() {  # method, command...
        local method=$1; shift
        reset_log
        local t0 t1
        t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
        local fetched; fetched=$(sent)
        printf '%-8s %-7s %14s %10s %9.2f\n' "$name" "$method" "$fetched" \
            "$(awk -v f="$fetched" -v c="$changed" 'BEGIN { printf "%.3f", f / c }')" \
            "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    }
    game="$work/game" && rm -rf "$game" && mkdir -p "$game" && cp "$old" "$game/big.pak"
    run_case delta "$sync_bench" "$base" "$game"
    cmp -s "$game/big.pak" "$new" || { echo "delta.sh: the delta's result differs" >&2; exit 1; }
    rm -rf "$game" && mkdir -p "$game"
    run_case whole "$sync_bench" "$base" "$game"
    cmp -s "$game/big.pak" "$new" || { echo "delta.sh: the whole download differs" >&2; exit 1; }
    zdir="$work/zsync" && rm -rf "$zdir" && mkdir -p "$zdir" && cp "$old" "$zdir/big.pak.old"
    (cd "$zdir" && run_case zsync zsync -q -i big.pak.old -o big.pak "$base/zs/big.pak.zsync")
    cmp -s "$zdir/big.pak" "$new" || { echo "delta.sh: zsync's result differs" >&2; exit 1; }
    echo "$name: changed $changed bytes, index $index_bytes bytes, goal for the delta <= $(( changed * 5 / 4 + index_bytes ))"
    rm -rf "$game" "$zdir" "$new"
done
