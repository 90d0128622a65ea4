#!/usr/bin/env bash
# Builds Vellumtide on a Debian 12 machine (set-up included: the packages of debian-packages.txt
# and llama.cpp) and starts it; arguments go to the application.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
"$HERE/setup.sh"
vt_build_release
exec "$VT_REPO/build/release/src/shell/vellumtide" "$@"
