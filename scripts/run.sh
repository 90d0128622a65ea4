#!/usr/bin/env bash
# Builds Vellumtide on a Debian 12 machine (set-up included) and starts it; arguments go to the application.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
"$HERE/setup.sh"
vt_configure "$VT_REPO/build/release" -DCMAKE_BUILD_TYPE=Release -DVELLUMTIDE_BUILD_TESTS=OFF -DVELLUMTIDE_BUILD_BENCH=OFF
ninja -C "$VT_REPO/build/release" -j"$(vt_jobs)" vellumtide
exec "$VT_REPO/build/release/src/shell/vellumtide" "$@"
