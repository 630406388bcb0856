#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) into build-fuzz and runs
# each for a bounded time: scripts/fuzz.sh [seconds per target, default 10] [target ...]
# The seed corpora in tests/fuzz/corpus/<target> stay untouched; what a run adds is
# kept in build-fuzz/corpus/<target> and reused by the next run. A failing input is
# saved under build-fuzz/artifacts/<target>/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true

bash scripts/setup.sh fuzz
CC=clang-14 CXX=clang++-14 bash scripts/build.sh build-fuzz -DQV_FUZZ=ON

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name%_fuzz}")
    done
fi

# The settings targets write a file per input: a memory-backed folder is much faster.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
failed=0
for target in "${targets[@]}"; do
    program=build-fuzz/tests/fuzz/${target}_fuzz
    corpus=build-fuzz/corpus/$target
    artifacts=build-fuzz/artifacts/$target
    log=build-fuzz/logs/$target.log
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    echo "== $target: ${seconds}s"
    status=0
    "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    # Final line, e.g. "#123456 DONE cov: 337 ft: 1240 corp: 447/35Kb lim: 562 exec/s: 51017 rss: 149Mb"
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
        failed=1
        tail -n 40 "$log"
        summary+=("$(printf '%-22s FAILED (exit %s), input saved in %s, log %s' "$target" "$status" "$artifacts" "$log")")
        continue
    fi
    execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$done_line")
    field() { sed -nE "s|.* $1: ([^ ]+).*|\1|p" <<<"$done_line"; }
    summary+=("$(printf '%-22s %5ss  execs %10s  exec/s %7s  cov %5s  ft %6s  corpus %s' \
        "$target" "$seconds" "$execs" "$(field exec/s)" "$(field cov)" "$(field ft)" "$(field corp)")")
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
