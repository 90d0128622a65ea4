#!/usr/bin/env bash
# Builds and runs the whole test suite on a Debian 12 machine, set-up included (the packages of
# debian-packages.txt and debian-test-packages.txt, and llama.cpp):
#   1. the normal build (warnings are errors) and every test (labels unit, integration, ui);
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. every libFuzzer target for a short, bounded time (clang build).
# VT_TEST_STAGES chooses stages (default "normal sanitize fuzz"); extra arguments go to ctest
# (e.g. -L unit, -R Dovecot).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
start=$SECONDS
"$HERE/setup.sh" --tests
vt_took "$start" "set-up"

stages=${VT_TEST_STAGES:-normal sanitize fuzz}
jobs=$(vt_jobs)
# Two tests a processor on small machines: much of a test's time goes into waiting for the servers
# it started (Dovecot, a Secret Service, HTTPS, Xvfb), and a test that computes merely shares a
# processor with one that waits. On larger ones four more than there are processors, for memory.
test_jobs=$(( jobs < 4 ? jobs * 2 : jobs + 4 ))

# The builds keep line tables only (enough for every backtrace and sanitizer report to name file
# and line) and share one folder of generated models: full debug information and a copy of the
# models per build took about 14 GB, more than some machines have free.
build_flags() {
    local type=$1
    printf '%s\n' "-DCMAKE_C_FLAGS_$type=$2 -g1" "-DCMAKE_CXX_FLAGS_$type=$2 -g1" \
        "-DVELLUMTIDE_TEST_MODEL_CACHE=$VT_REPO/build/test-models"
}
# footprint DIR: says how much disk a build takes, so a CI log shows where the space went.
footprint() { vt_say "$(du -sh "$1" 2>/dev/null | cut -f1) in $1 ($(df -h --output=avail "$1" | tail -1 | tr -d ' ') free)"; }

run_ctest() {
    local dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$test_jobs" "$@"
}

for stage in $stages; do
    start=$SECONDS
    case $stage in
    normal)
        vt_say "normal build"
        mapfile -t flags < <(build_flags RELWITHDEBINFO "-O2 -DNDEBUG")
        vt_configure "$VT_REPO/build/ci" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMTIDE_WERROR=ON "${flags[@]}"
        ninja -C "$VT_REPO/build/ci" -j"$jobs" all benchmarks
        vt_took "$start" "normal build"; start=$SECONDS
        footprint "$VT_REPO/build/ci"
        run_ctest "$VT_REPO/build/ci" "$@"
        ;;
    sanitize)
        vt_say "AddressSanitizer + UndefinedBehaviorSanitizer build"
        mapfile -t flags < <(build_flags DEBUG "")
        vt_configure "$VT_REPO/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVELLUMTIDE_WERROR=ON \
            -DVELLUMTIDE_SANITIZE=ON -DVELLUMTIDE_BUILD_BENCH=OFF "${flags[@]}"
        ninja -C "$VT_REPO/build/sanitize" -j"$jobs"
        vt_took "$start" "sanitizer build"; start=$SECONDS
        footprint "$VT_REPO/build/sanitize"
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1" \
        LSAN_OPTIONS="suppressions=$HERE/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            run_ctest "$VT_REPO/build/sanitize" "$@"
        ;;
    fuzz)
        vt_say "fuzz targets"
        mapfile -t flags < <(build_flags RELWITHDEBINFO "-O2 -DNDEBUG")
        CC=clang CXX=clang++ vt_configure "$VT_REPO/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" \
            -DVELLUMTIDE_FUZZ=ON -DVELLUMTIDE_BUILD_UI=OFF -DVELLUMTIDE_BUILD_BENCH=OFF
        ninja -C "$VT_REPO/build/fuzz" -j"$jobs" fuzzers
        vt_took "$start" "fuzz build"; start=$SECONDS
        footprint "$VT_REPO/build/fuzz"
        "$HERE/fuzz.sh" "$VT_REPO/build/fuzz" "${VT_FUZZ_SECONDS:-30}"
        ;;
    *)
        echo "test.sh: unknown stage '$stage'" >&2
        exit 2
        ;;
    esac
    vt_took "$start" "$stage tests"
done
footprint "$VT_REPO/build/test-models"
vt_say "all stages passed: $stages"
