#!/usr/bin/env bash
# Runs the release build of docs/releases.md ("Building") as written, with two
# throw-away minisign keys in place of the operator's and 127.0.0.1 in place of
# the example origins, plus the artwork generator, and checks what it built:
#   scripts/release-build.sh [folder]
# The folder replaces "build-release" in the documented commands.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
bash scripts/setup.sh sign

keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
for name in main backup; do
    minisign -G -W -p "$keys/$name.pub" -s "$keys/$name.key" >/dev/null
done
main=$(sed -n 2p "$keys/main.pub")
backup=$(sed -n 2p "$keys/backup.pub")

# The first sh block under "## Building": the commands an operator types.
block=$(awk '/^## Building/ { on = 1 } on && /^```sh/ { grab = 1; next } grab && /^```/ { exit } grab { print }' \
    docs/releases.md)
[ -n "$block" ] || { echo "release-build.sh: no build commands found in docs/releases.md" >&2; exit 1; }
block=${block//RWQ…main…;RWS…backup…/$main;$backup}
block=${block//https:\/\/launcher.example.org/http://127.0.0.1:47190}
block=${block//build-release/$dir}
grep -q "…" <<<"$block" && { echo "release-build.sh: a placeholder was left: $block" >&2; exit 1; }
# The documented configure, with the artwork generator added (an option built nowhere else).
block=$(sed '0,/^cmake -S/s//cmake -DQV_BUILD_ARTGEN=ON -S/' <<<"$block")
echo "$block"
bash -euo pipefail -c "$block"
cmake --build "$dir" --target qv_artgen qv_artgen_check >/dev/null
"$dir/tools/artgen/qv-artgen-check" assets

version=$("$dir/Quorvale-Launcher" --version)
echo "$version"
grep -q "build 12" <<<"$version" || { echo "release-build.sh: --version does not name build 12" >&2; exit 1; }
[ -x "$dir/tools/qv-refserver" ] || { echo "release-build.sh: no reference server built" >&2; exit 1; }
for f in "$dir"/tests "$dir"/bench; do
    [ ! -e "$f" ] || { echo "release-build.sh: $f was built, the release build leaves it out" >&2; exit 1; }
done
echo "release-build.sh: the documented release build works"
