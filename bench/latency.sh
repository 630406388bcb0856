#!/usr/bin/env bash
# Times a fresh download of many small files, and of a mixed set, over a line with
# a real round trip: nginx over TLS (HTTP/2 and HTTP/1.1) on 127.0.0.1 behind
# qv_delay_line, the launcher's engine against curl and aria2c, the tools taking
# turns within each round. Prints medians and ratios to the launcher and writes
# them to <work>/latency-results.md.
#
#   bash bench/latency.sh [--rtt MS] [--rounds N] [--work DIR] [--only LIST] [--files N]
#
#   --rtt MS     round-trip time of the line, half of it added each way (default 20)
#   --rounds N   rounds per tool; the median is reported (default 3)
#   --work DIR   work folder (default ${TMPDIR:-/tmp}/qv-lat); the corpora are kept
#                there and reused by later runs
#   --only LIST  comma-separated subset of tiny,mixed (default: both)
#   --files N    only the first N files of each corpus: the manifest the launcher gets
#                and the other tools' URL lists alike (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

rtt=20
rounds=3
work="${TMPDIR:-/tmp}/qv-lat"
only="tiny,mixed"
files=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rtt) rtt=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --files) files=$2; shift 2 ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        *) echo "latency.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
whole() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "latency.sh: $1 takes a positive whole number, not '$2'" >&2; exit 2; }; }
[[ "$rtt" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "latency.sh: --rtt takes milliseconds, not '$rtt'" >&2; exit 2; }
whole --rounds "$rounds"
if [ -n "$files" ]; then whole --files "$files"; fi
kinds=()
IFS=, read -r -a wanted <<< "$only"
for kind in "${wanted[@]}"; do
    case "$kind" in
        tiny|mixed) [[ " ${kinds[*]} " == *" $kind "* ]] || kinds+=("$kind") ;;
        *) echo "latency.sh: --only takes tiny, mixed or both, not '$kind'" >&2; exit 2 ;;
    esac
done
[ ${#kinds[@]} -gt 0 ] || { echo "latency.sh: --only names no corpus" >&2; exit 2; }

bash scripts/setup.sh bench
BUILD_TYPE=Release bash scripts/build.sh build-bench -DQV_BUILD_TESTS=OFF
bin="$repo/build-bench/bench"

mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- disk space: the corpora (tiny 0.25 GiB, mixed 1.05 GiB) and one download ----
need_gib=$(awk -v m="$([[ " ${kinds[*]} " == *" mixed "* ]] && echo 1 || echo 0)" \
    'BEGIN { printf "%.1f", 0.25 + (m ? 2.1 : 0.25) + 0.5 }')
avail_gib=$(df -P -k "$work" | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }')
echo "Work folder $work: about $need_gib GiB needed, $avail_gib GiB free"
if awk -v n="$need_gib" -v a="$avail_gib" 'BEGIN { exit !(n > a) }'; then
    echo "latency.sh: not enough disk space; try --work on a larger disk" >&2
    exit 1
fi

# ---- corpora, and the part of each that is served -----------------------------
served="$work/served"
rm -rf "$served"
for kind in "${kinds[@]}"; do
    dir="$work/corpus/$kind"
    if [ "$(cat "$dir/.scale" 2>/dev/null)" != 1 ]; then
        rm -rf "$dir"
        echo "Generating $kind ..."
        "$bin/qv_bench_corpus" "$kind" "$dir" 1
        echo 1 > "$dir/.scale"
    fi
    mkdir -p "$served/$kind"
    if [ -n "$files" ]; then
        head -n "$files" "$dir/manifest.txt" > "$served/$kind/manifest.txt"
    else
        cp "$dir/manifest.txt" "$served/$kind/manifest.txt"
    fi
    gzip -n -6 -c "$served/$kind/manifest.txt" > "$served/$kind/manifest.gz"
done
chmod -R a+rX "$work/corpus" "$served"

# ---- a self-signed certificate for 127.0.0.1 ------------------------------------
tls="$work/tls"
mkdir -p "$tls"
if ! openssl x509 -in "$tls/cert.pem" -noout -checkend 86400 > /dev/null 2>&1; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
        -keyout "$tls/key.pem" -out "$tls/cert.pem" 2> "$tls/openssl.log"
fi
cert="$tls/cert.pem"

# ---- nginx over TLS, and the delay line in front of it ---------------------------
source bench/nginx.sh
ngx="$work/nginx"
rm -rf "$ngx" && mkdir -p "$ngx"
out="$work/out"
line_pid=""
cleanup() {
    if [ -n "$line_pid" ]; then kill "$line_pid" 2>/dev/null || true; fi
    stop_nginx
    rm -rf "$out"
}
trap cleanup EXIT

write_nginx_conf() {
    local port=$1
    {
        nginx_conf_head auto
        cat <<EOF
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    types { }
    ssl_certificate $tls/cert.pem;
    ssl_certificate_key $tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:10m;
EOF
        nginx_temp_paths
        cat <<EOF
    server {
        listen 127.0.0.1:$port ssl http2;
EOF
        for kind in "${kinds[@]}"; do
            echo "        location = /$kind/api/v1/manifest.gz { alias $served/$kind/manifest.gz; }"
            echo "        location /$kind/api/v1/files/ { alias $work/corpus/$kind/files/; }"
        done
        echo "    }"
        echo "}"
    } > "$ngx/nginx.conf"
}

start_nginx latency.sh
direct="https://127.0.0.1:$port"
for _ in $(seq 100); do
    curl -sf --cacert "$cert" -o /dev/null "$direct/${kinds[0]}/api/v1/manifest.gz" && break
    sleep 0.05
done

one_way=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
rm -f "$work/line.port"
"$bin/qv_delay_line" --listen 127.0.0.1:0 --to "127.0.0.1:$port" --delay-ms "$one_way" > "$work/line.port" &
line_pid=$!
for _ in $(seq 100); do [ -s "$work/line.port" ] && break; sleep 0.05; done
[ -s "$work/line.port" ] || { echo "latency.sh: qv_delay_line did not start" >&2; exit 1; }
base="https://127.0.0.1:$(head -n 1 "$work/line.port")"
curl -sf --cacert "$cert" -o /dev/null "$base/${kinds[0]}/api/v1/manifest.gz"
# The line must really delay: a request on an open connection takes a round trip.
probe_url="$base/${kinds[0]}/api/v1/manifest.gz"
probe_ms=$(curl -sf --http1.1 --cacert "$cert" -o /dev/null -o /dev/null \
    -w '%{time_pretransfer} %{time_starttransfer}\n' "$probe_url" "$probe_url" |
    awk 'NR == 2 { printf "%.1f", ($2 - $1) * 1000 }')
echo "nginx on $direct, through the delay line ($one_way ms each way) on $base;" \
    "a request on an open connection took $probe_ms ms"
if awk -v p="$probe_ms" -v r="$rtt" 'BEGIN { exit !(p < r) }'; then
    echo "latency.sh: the line answered faster than its round trip of $rtt ms" >&2
    exit 1
fi

# ---- lists for the other tools ---------------------------------------------------
lists="$work/lists"
mkdir -p "$lists"
for kind in "${kinds[@]}"; do
    m="$served/$kind/manifest.txt"
    awk -v b="$base/$kind/api/v1/files/" -v o="$out" \
        '{ print b $4; print "  dir=" o; print "  out=" $4; print "  checksum=sha-256=" $1 }' "$m" > "$lists/$kind.aria2"
    awk -v b="$base/$kind/api/v1/files/" -v o="$out" \
        '{ print "url = \"" b $4 "\""; print "output = \"" o "/" $4 "\"" }' "$m" > "$lists/$kind.curl"
    awk '{ print $1 "  " $4 }' "$m" > "$lists/$kind.sha256"
done

# ---- measuring ---------------------------------------------------------------------
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
fresh_out() { rm -rf "$out"; sync; }
check_out() {  # the tool really produced every file, byte for byte
    (cd "$out" && sha256sum -c --quiet "$lists/$1.sha256") || { echo "latency.sh: $2 left wrong files" >&2; exit 1; }
}

# One timed fresh download of corpus $1 by tool $2; sets $secs. A tool that fails
# stops the run: a failed download must not pass for a fast one.
run_tool() {
    local kind=$1 tool=$2 t
    local curl_common=(--parallel --cacert "$cert" --create-dirs --no-progress-meter -f -K "$lists/$kind.curl")
    fresh_out
    t=$(now)
    case "$tool" in
        launcher)
            "$bin/qv_sync_bench" "$base/$kind" "$out" --expect fresh --ca "$cert" > "$work/sync.txt" ;;
        curl6) curl --http1.1 --parallel-max 6 "${curl_common[@]}" ;;
        curl100h1) curl --http1.1 --parallel-max 100 "${curl_common[@]}" ;;
        curl100h2) curl --http2 --parallel-max 100 "${curl_common[@]}" ;;
        aria2c)
            aria2c -q -j 6 -i "$lists/$kind.aria2" --ca-certificate="$cert" --allow-overwrite=true \
                --auto-file-renaming=false --file-allocation=none --console-log-level=error ;;
    esac || { echo "latency.sh: $tool failed on $kind" >&2; exit 1; }
    secs=$(since "$t")
}

tools=(launcher curl6 curl100h1 curl100h2 aria2c)
declare -A label=(
    [launcher]="launcher" [curl6]="curl HTTP/1.1 x6" [curl100h1]="curl HTTP/1.1 x100"
    [curl100h2]="curl HTTP/2 x100" [aria2c]="aria2c -j 6"
)

results="$work/latency-results.md"
{
    echo "# Fresh downloads at a round trip of $rtt ms"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)),"
    echo "load average before the run: $(cut -d" " -f1-3 /proc/loadavg); rounds: $rounds, medians in seconds;"
    echo "nginx $(nginx -v 2>&1 | sed 's/.*\///') over TLS, qv_delay_line $one_way ms each way, aria2 $(aria2c --version | awk 'NR == 1 { print $3 }'), curl $(curl --version | awk 'NR == 1 { print $2 }')."
    echo "A request on an open connection through the line took $probe_ms ms. The floor is"
    echo "files / 6 x round trip: the least time six requests in flight can take."
    echo
} > "$results"
say() { echo "$*" | tee -a "$results"; }

head_row="| corpus | files | MB | floor at 6 |"
ratio_head="| corpus |"
for tool in "${tools[@]}"; do
    head_row="$head_row ${label[$tool]} |"
    [ "$tool" = launcher ] || ratio_head="$ratio_head ${label[$tool]} / launcher |"
done
say "$head_row"
say "|---|---|---|---|$(printf -- '---|%.0s' "${tools[@]}")"
ratio_rows=()
for kind in "${kinds[@]}"; do
    m="$served/$kind/manifest.txt"
    count=$(wc -l < "$m")
    declare -A times=()
    for r in $(seq "$rounds"); do
        progress="  $kind round $r:"
        for tool in "${tools[@]}"; do
            run_tool "$kind" "$tool"
            times[$tool]="${times[$tool]:-} $secs"
            if [ "$r" = 1 ]; then check_out "$kind" "$tool"; fi
            progress="$progress $tool $secs s,"
        done
        echo "${progress%,}"
    done
    row="| $kind | $count | $(awk '{ s += $2 } END { printf "%.1f", s / 1e6 }' "$m") |"
    row="$row $(awk -v n="$count" -v r="$rtt" 'BEGIN { printf "%.1f", n / 6 * r / 1000 }') |"
    ratio_row="| $kind |"
    # shellcheck disable=SC2086  # the list of seconds is meant to split
    launcher_median=$(median ${times[launcher]})
    for tool in "${tools[@]}"; do
        # shellcheck disable=SC2086
        med=$(median ${times[$tool]})
        row="$row $med |"
        [ "$tool" = launcher ] || ratio_row="$ratio_row $(ratio "$med" "$launcher_median") |"
    done
    say "$row"
    ratio_rows+=("$ratio_row")
    unset times
done
rm -rf "$out"
say
say "Time of each tool over the launcher's (above 1: the launcher was faster):"
say
say "$ratio_head"
say "|---|$(printf -- '---|%.0s' "${tools[@]:1}")"
for row in "${ratio_rows[@]}"; do say "$row"; done
say
say "Load average after the run: $(cut -d" " -f1-3 /proc/loadavg)"
echo "Results written to $results"
