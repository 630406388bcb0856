#!/usr/bin/env bash
# Benchmarks the verification and download engine against common tools, all on
# 127.0.0.1: installs what it needs, builds in Release, generates the corpora,
# serves them with nginx and prints medians and ratios.
#
#   bash bench/run.sh [--scale X] [--rounds N] [--work DIR] [--only LIST] [--clean]
#
#   --scale X    multiplies the corpus file counts (default 1: "big" 32 x 32 MiB,
#                "mixed" about 1 GiB, "tiny" 50,000 files, the memory run 1 and 4 GiB);
#                use e.g. 0.25 when the disk is short of space
#   --rounds N   rounds per timing; the median is reported (default 3)
#   --work DIR   work folder (default ${TMPDIR:-/tmp}/qv-bench); corpora are kept
#                there and reused by later runs of the same scale
#   --only LIST  comma-separated subset of fresh,verify,rss,parse (default: all)
#   --clean      removes the work folder at the end
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scale=1
rounds=3
work="${TMPDIR:-/tmp}/qv-bench"
only="fresh,verify,rss,parse"
clean=0
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) scale=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --clean) clean=1; shift ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }

bash scripts/setup.sh bench
BUILD_TYPE=Release bash scripts/build.sh build-bench -DQV_BUILD_TESTS=OFF
bin="$repo/build-bench/bench"

mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- disk space ------------------------------------------------------------
# Corpora: big 1 GiB, mixed about 1.05 GiB, tiny about 0.25 GiB, big4 4 GiB (memory
# run only); downloads: at most one corpus at a time, the largest 4 GiB.
need_gib=$(awk -v s="$scale" -v rss="$(wants rss && echo 1 || echo 0)" \
    'BEGIN { c = 1 + 1.05 + 0.25 + (rss ? 4 : 0); d = rss ? 4 : 1.05; printf "%.1f", (c + d) * s + 0.5 }')
avail_gib=$(df -P -k "$work" | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }')
echo "Work folder $work: about $need_gib GiB needed, $avail_gib GiB free"
if awk -v n="$need_gib" -v a="$avail_gib" 'BEGIN { exit !(n > a) }'; then
    echo "run.sh: not enough disk space; try --scale with a smaller factor or --work on a larger disk" >&2
    exit 1
fi

# ---- corpora -----------------------------------------------------------------
corpora=(big mixed tiny)
wants rss && corpora+=(big4)
for kind in "${corpora[@]}" manifest; do
    dir="$work/corpus/$kind"
    # The parser's manifest always has 100,000 lines; it takes no disk to speak of.
    kind_scale=$scale
    [ "$kind" = manifest ] && kind_scale=1
    if [ "$(cat "$dir/.scale" 2>/dev/null)" != "$kind_scale" ]; then
        rm -rf "$dir"
        echo "Generating $kind ..."
        "$bin/qv_bench_corpus" "$kind" "$dir" "$kind_scale"
        echo "$kind_scale" > "$dir/.scale"
    fi
done
chmod -R a+rX "$work/corpus"

# ---- nginx on 127.0.0.1 --------------------------------------------------------
source bench/nginx.sh
ngx="$work/nginx"
rm -rf "$ngx" && mkdir -p "$ngx"
out="$work/out"
cleanup() {
    stop_nginx
    rm -rf "$out"
    if [ "$clean" = 1 ]; then rm -rf "$work"; fi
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
EOF
        nginx_temp_paths
        cat <<EOF
    server {
        listen 127.0.0.1:$port;
EOF
        for kind in "${corpora[@]}"; do
            echo "        location = /$kind/api/v1/manifest.gz { alias $work/corpus/$kind/manifest.gz; }"
            echo "        location /$kind/api/v1/files/ { alias $work/corpus/$kind/files/; }"
        done
        echo "    }"
        echo "}"
    } > "$ngx/nginx.conf"
}

start_nginx run.sh
for _ in $(seq 100); do curl -sf -o /dev/null "$base/big/api/v1/manifest.gz" && break; sleep 0.05; done
echo "nginx serving on $base"

# ---- lists for the other tools ------------------------------------------------
lists="$work/lists"
mkdir -p "$lists"
for kind in big mixed tiny; do
    m="$work/corpus/$kind/manifest.txt"
    awk -v b="$base/$kind/api/v1/files/" -v o="$out" \
        '{ print b $4; print "  dir=" o; print "  out=" $4; print "  checksum=sha-256=" $1 }' "$m" > "$lists/$kind.aria2"
    awk -v b="$base/$kind/api/v1/files/" -v o="$out" \
        '{ print "url = \"" b $4 "\""; print "output = \"" o "/" $4 "\"" }' "$m" > "$lists/$kind.curl"
    awk '{ print $1 "  " $4 }' "$m" > "$lists/$kind.sha256"
    awk '{ print $4 }' "$m" > "$lists/$kind.paths"
done

# ---- measuring -------------------------------------------------------------------
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Arguments per openssl process: enough processes to keep six busy, at most 64 files each.
per_call() { awk -v n="$(wc -l < "$lists/$1.paths")" 'BEGIN { k = int(n / 24); print (k < 1) ? 1 : (k > 64 ? 64 : k) }'; }
fresh_out() { rm -rf "$out"; sync; }
check_out() {  # the tool really produced every file, byte for byte
    (cd "$out" && sha256sum -c --quiet "$lists/$1.sha256") || { echo "run.sh: $2 left wrong files" >&2; exit 1; }
}

results="$work/results.md"
{
    echo "# Benchmark results"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)),"
    echo "load average before the run: $(cut -d" " -f1-3 /proc/loadavg); scale $scale, $rounds rounds, medians in seconds; nginx $(nginx -v 2>&1 | sed 's/.*\///'), aria2 $(aria2c --version | awk 'NR == 1 { print $3 }'), curl $(curl --version | awk 'NR == 1 { print $2 }'), $(openssl version | awk '{ print $1, $2 }')"
    echo
} > "$results"
say() { echo "$*" | tee -a "$results"; }

if wants fresh; then
    say "## Fresh install (6 workers / -j 6 / --parallel-max 6)"
    say
    say "| corpus | engine | aria2c + checksums | curl + openssl | curl+openssl / engine | aria2c / engine |"
    say "|---|---|---|---|---|---|"
    for kind in big mixed tiny; do
        e=() a=() c=()
        for r in $(seq "$rounds"); do
            fresh_out; t=$(now)
            "$bin/qv_sync_bench" "$base/$kind" "$out" --expect fresh > /dev/null
            e+=("$(since "$t")")
            [ "$r" = 1 ] && check_out "$kind" engine

            fresh_out; t=$(now)
            aria2c -q -j 6 -i "$lists/$kind.aria2" --allow-overwrite=true --auto-file-renaming=false \
                --file-allocation=none --console-log-level=error
            a+=("$(since "$t")")
            [ "$r" = 1 ] && check_out "$kind" aria2c

            fresh_out; t=$(now)
            curl --parallel --parallel-max 6 --create-dirs --no-progress-meter -f -K "$lists/$kind.curl"
            (cd "$out" && xargs -d '\n' -P 2 -n "$(per_call "$kind")" openssl dgst -sha256 < "$lists/$kind.paths" > /dev/null)
            c+=("$(since "$t")")
            [ "$r" = 1 ] && check_out "$kind" curl
            echo "  $kind round $r: engine ${e[-1]} s, aria2c ${a[-1]} s, curl+openssl ${c[-1]} s"
        done
        me=$(median "${e[@]}") ma=$(median "${a[@]}") mc=$(median "${c[@]}")
        say "| $kind | $me | $ma | $mc | $(ratio "$mc" "$me") | $(ratio "$ma" "$me") |"
    done
    rm -rf "$out"
    say
fi

if wants verify; then
    say "## Warm verification (every file present and correct, in the page cache)"
    say
    say "| corpus | engine | xargs -P 6 openssl dgst | sha256sum -c | openssl / engine | sha256sum / engine |"
    say "|---|---|---|---|---|---|"
    for kind in big mixed tiny; do
        files="$work/corpus/$kind/files"
        e=() o=() s=()
        for r in $(seq "$rounds"); do
            t=$(now)
            "$bin/qv_sync_bench" "$base/$kind" "$files" --expect warm > /dev/null
            e+=("$(since "$t")")
            t=$(now)
            (cd "$files" && xargs -d '\n' -P 6 -n "$(per_call "$kind")" openssl dgst -sha256 < "$lists/$kind.paths" > /dev/null)
            o+=("$(since "$t")")
            t=$(now)
            (cd "$files" && sha256sum -c --quiet "$lists/$kind.sha256")
            s+=("$(since "$t")")
            echo "  $kind round $r: engine ${e[-1]} s, openssl ${o[-1]} s, sha256sum ${s[-1]} s"
        done
        me=$(median "${e[@]}") mo=$(median "${o[@]}") ms=$(median "${s[@]}")
        say "| $kind | $me | $mo | $ms | $(ratio "$mo" "$me") | $(ratio "$ms" "$me") |"
    done
    say
fi

if wants rss; then
    say "## Peak memory of a fresh install (maximum resident set size)"
    say
    say "| corpus | files | bytes | peak RSS (MiB) |"
    say "|---|---|---|---|"
    for kind in big big4 mixed tiny; do
        fresh_out
        /usr/bin/time -v -o "$work/time.txt" "$bin/qv_sync_bench" "$base/$kind" "$out" --expect fresh > "$work/sync.txt"
        kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
        files=$(sed -n 's/.* files=\([0-9]*\).*/\1/p' "$work/sync.txt")
        bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' "$work/sync.txt")
        say "| $kind | $files | $bytes | $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') |"
    done
    rm -rf "$out"
    say
fi

if wants parse; then
    m="$work/corpus/manifest/manifest.gz"
    lines=$(gzip -dc "$m" | wc -l)
    csv=$(QV_BENCH_MANIFEST="$m" "$bin/qv_parse_bench" --benchmark_format=csv 2>/dev/null)
    rate() {  # entries_per_second of one benchmark from the CSV output
        echo "$csv" | awk -F, -v name="\"$1\"" '
            NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"entries_per_second\"") col = i; next }
            $1 == name { printf "%.0f", $col }'
    }
    reps=10
    t=$(now)
    for _ in $(seq "$reps"); do gzip -dc "$m" > /dev/null; done
    gz=$(awk -v l="$lines" -v s="$(since "$t")" -v r="$reps" 'BEGIN { printf "%.0f", l * r / s }')
    say "## Manifest parsing ($lines lines, $(du -k "$m" | cut -f1) KiB gzip)"
    say
    say "| what | lines per second |"
    say "|---|---|"
    say "| parse_manifest, generated 100,000 lines | $(rate BM_ParseManifest) |"
    say "| parse_manifest, this file | $(rate BM_ParseManifestFile) |"
    say "| gunzip in memory + parse_manifest, this file | $(rate BM_GunzipAndParseManifestFile) |"
    say "| gzip -dc of this file (decompression only) | $gz |"
    say
fi

echo "Results written to $results"
