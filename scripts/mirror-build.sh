#!/usr/bin/env bash
# Builds the launcher with three download mirrors and a private CA compiled in
# (QV_DOWNLOAD_ORIGIN as a ";"-separated list, QV_EXTRA_CA_FILE) and runs what it
# compiled:
#   scripts/mirror-build.sh [folder] [extra cmake arguments]
# The default server and the origins are ports of 127.0.0.1; the test starts the
# server, a mirror that serves wrong bytes and a good one there, and leaves the
# first mirror dead (download_origins_test, BuiltInMirrors). The CA is a
# throw-away one made here; a server certificate it signed serves HTTPS to the
# launcher, which trusts it without being told (ca_trust_test, BuiltInExtraCa).
# It also checks that a build naming a server but no download origin is refused.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-mirrors}
shift || true

# A CA valid for another day at least, kept between runs so the build is not redone.
mkdir -p "$dir/extra-ca"
ca=$(cd "$dir/extra-ca" && pwd)
if ! openssl x509 -checkend 86400 -noout -in "$ca/ca.pem" >/dev/null 2>&1; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
        -subj "/CN=Quorvale throw-away private CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$ca/ca.key" -out "$ca/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$ca/server.key" -out "$ca/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ca/server.ext"
    openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 29 \
        -extfile "$ca/server.ext" -out "$ca/server.pem" 2>/dev/null
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DQV_BUILD_BENCH=OFF \
    -DQV_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:47180 \
    "-DQV_DOWNLOAD_ORIGIN=http://127.0.0.1:47181;http://127.0.0.1:47182;http://127.0.0.1:47183" \
    "-DQV_EXTRA_CA_FILE=$ca/ca.pem" \
    "$@" >/dev/null
cmake --build "$dir" -j"${QV_JOBS:-2}" --target quorvale_launcher download_origins_test ca_trust_test

# Runs one built-in case's tests; a skipped case passes in gtest's eyes, here it
# means the build or its test setting never arrived.
run_cases() {  # program, suite
    local out
    out=$("$dir/tests/$1" --gtest_filter="$2.*" 2>&1) || {
        echo "$out"
        exit 1
    }
    echo "$out"
    if ! grep -q "^\[       OK \] $2\." <<<"$out" || grep -q "^\[  SKIPPED \] $2\." <<<"$out"; then
        echo "mirror-build.sh: the $2 cases did not all run" >&2
        exit 1
    fi
}
run_cases download_origins_test BuiltInMirrors
export QV_TEST_EXTRA_CA_SERVER_CERT="$ca/server.pem" QV_TEST_EXTRA_CA_SERVER_KEY="$ca/server.key"
run_cases ca_trust_test BuiltInExtraCa

# A server origin without a download origin would send every file request to the
# placeholder host: the configuration must stop with what to set.
refused=$(mktemp -d)
trap 'rm -rf "$refused"' EXIT
if out=$(cmake -S . -B "$refused" -G Ninja -DQV_DEFAULT_SERVER_ORIGIN=https://launcher.example.org 2>&1); then
    echo "mirror-build.sh: a build with only QV_DEFAULT_SERVER_ORIGIN was not refused" >&2
    exit 1
fi
grep -q "QV_DOWNLOAD_ORIGIN is still the placeholder" <<<"$out" || {
    echo "$out" >&2
    echo "mirror-build.sh: the refusal does not say what to set" >&2
    exit 1
}
echo "mirror-build.sh: a server origin without a download origin is refused"
