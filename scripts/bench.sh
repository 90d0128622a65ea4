#!/usr/bin/env bash
# Builds and runs every benchmark (bench/), printing their figures; arguments filter by name.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
"$HERE/setup.sh" --tests --llama-bench
vt_configure "$VT_REPO/build/bench" -DCMAKE_BUILD_TYPE=Release -DVELLUMTIDE_BUILD_TESTS=ON
ninja -C "$VT_REPO/build/bench" -j"$(vt_jobs)" benchmarks
for b in $(find "$VT_REPO/build/bench/bench" -type f -perm -u+x -name 'bench_*' | sort); do
    if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$(basename "$b")"; then
        echo "== $(basename "$b")"
        "$b"
    fi
done
