#!/usr/bin/env bash
# Peak memory of one batch of 200 requests whose answers each carry thousands of
# tiny headers: nginx over TLS with HTTP/2 on 127.0.0.1, where the header
# compression makes each of them cost the server a few bytes. Every peak_client
# given is measured in the same run, alternated, so two builds compare side by side.
#
#   bash bench/header_flood.sh [--headers N] [--rounds N] PEAK_CLIENT...
#
#   --headers N  headers per answer (default 5000)
#   --rounds N   runs of each client (default 3); the table shows each run's peak
set -euo pipefail
cd "$(dirname "$0")/.."

headers=5000
rounds=3
clients=()
while [ $# -gt 0 ]; do
    case "$1" in
        --headers) headers=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) clients+=("$1"); shift ;;
    esac
done
[ ${#clients[@]} -gt 0 ] || { echo "header_flood.sh: name at least one peak_client" >&2; exit 2; }

bash scripts/setup.sh bench
ngx=$(mktemp -d)
trap 'stop_nginx; rm -rf "$ngx"' EXIT
source bench/nginx.sh
mkdir -p "$ngx/files"
for i in $(seq 0 199); do head -c 1024 /dev/urandom >"$ngx/files/f$i"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$ngx/key.pem" -out "$ngx/cert.pem" 2>/dev/null
flood=$(for i in $(seq 1 "$headers"); do printf '        add_header x-f%d 1;\n' "$i"; done)

write_nginx_conf() {
    {
        nginx_conf_head 1
        echo "http {"
        nginx_temp_paths
        cat <<CONF
    access_log off;
    http2_max_concurrent_streams 256;
    server {
        listen 127.0.0.1:$1 ssl http2;
        ssl_certificate $ngx/cert.pem;
        ssl_certificate_key $ngx/key.pem;
        root $ngx/files;
        location / {
$flood
        }
    }
}
CONF
    } >"$ngx/nginx.conf"
}
start_nginx header_flood.sh
url="https://127.0.0.1:$port"

echo "| client | run | outcome | peak MiB |"
echo "|---|---|---|---|"
for round in $(seq 1 "$rounds"); do
    for client in "${clients[@]}"; do
        out=$(QV_BATCH_CA="$ngx/cert.pem" "$client" batch "$url")
        outcome=$(echo "$out" | head -n 1)
        peak=$(echo "$out" | sed -n 's/^peak_kib //p')
        echo "| $client | $round | $outcome | $(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }') |"
    done
done
