#!/usr/bin/env bash
# usage: fuzz.sh BUILD_DIR SECONDS — runs every fuzz target built in BUILD_DIR for SECONDS each,
# starting from its seed corpus (tests/**/fuzz/<target>/) when there is one,
# with its dictionary (tests/**/fuzz/<target>.dict) when there is one. A crash fails the run.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
build=$1; seconds=$2
found=0
while IFS= read -r -d '' bin; do
    name=$(basename "$bin")
    found=1
    work=$(mktemp -d)
    args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$work/")
    dict=$(find "$VT_REPO/tests" -name "$name.dict" -print -quit)
    [ -n "$dict" ] && args+=("-dict=$dict")
    corpus=$(find "$VT_REPO/tests" -type d -path "*/fuzz/$name" -print -quit)
    mkdir -p "$work/corpus"
    vt_say "fuzzing $name for ${seconds}s"
    if [ -n "$corpus" ]; then
        "$bin" "${args[@]}" "$work/corpus" "$corpus" >"$work/log" 2>&1 || { tail -60 "$work/log" >&2; exit 1; }
    else
        "$bin" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || { tail -60 "$work/log" >&2; exit 1; }
    fi
    grep -E 'stat::number_of_executed_units' "$work/log" >&2 || true
    rm -rf "$work"
done < <(find "$build" -type f -perm -u+x -name 'fuzz_*' -print0)
[ $found -eq 1 ] || vt_say "no fuzz targets built yet"
