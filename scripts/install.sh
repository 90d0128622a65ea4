#!/usr/bin/env bash
# Builds Vellumtide as scripts/run.sh does (set-up included) and installs it as a desktop
# application, or removes what an install put there:
#   scripts/install.sh [PREFIX]              into PREFIX; by default ~/.local, as root /usr/local
#   scripts/install.sh --uninstall [PREFIX]  removes exactly what the installs into PREFIX made
# VT_BUILD_DIR names a build folder that is already built: it is installed as it is, without the
# set-up or a build.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"

usage() {
    echo "usage: scripts/install.sh [--uninstall] [PREFIX]" >&2
    exit 2
}

uninstall=false
prefix=
for argument in "$@"; do
    case $argument in
    --uninstall) uninstall=true ;;
    -*) usage ;;
    *) [ -z "$prefix" ] || usage; prefix=$argument ;;
    esac
done
if [ -z "$prefix" ]; then
    if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
fi
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
prefix=${prefix%/}
[ -n "$prefix" ] || { echo "install.sh: the prefix cannot be the root folder" >&2; exit 2; }

# Where the install leaves its record (cmake/VellumtideInstallSteps.cmake writes it).
record=share/vellumtide
manifest=$prefix/$record/install_manifest.txt
folders=$prefix/$record/install_folders.txt

# A path of the record, relative to the prefix: one that leaves the prefix is no path of ours.
inside_prefix() {
    case "/$1/" in
    //|*/../*|*/./*) return 1 ;;
    esac
    case $1 in /*) return 1 ;; esac
}

# The icon theme's cache, where the prefix has one, is told what changed (launchers read only it).
refresh_icon_cache() {
    local theme=$prefix/share/icons/hicolor
    if [ -f "$theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
        gtk-update-icon-cache -q -t -f "$theme" || true
    fi
}

if $uninstall; then
    if [ ! -f "$manifest" ]; then
        echo "install.sh: nothing of Vellumtide is installed in $prefix (no $record/install_manifest.txt)" >&2
        exit 1
    fi
    removed=0
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        if ! inside_prefix "$path"; then
            echo "install.sh: skipping '$path' in $manifest: not a path below the prefix" >&2
            continue
        fi
        if [ -L "$prefix/$path" ] || [ -f "$prefix/$path" ]; then
            rm -f -- "$prefix/$path"
            removed=$((removed + 1))
        fi
    done <"$manifest"
    made=()
    if [ -f "$folders" ]; then
        mapfile -t made <"$folders"
    fi
    rm -f -- "$manifest" "$folders"
    # The folders the installs made, deepest first, where nothing else has been put in them.
    while IFS= read -r path; do
        if inside_prefix "$path" && [ -d "$prefix/$path" ] && [ ! -L "$prefix/$path" ]; then
            rmdir -- "$prefix/$path" 2>/dev/null || true
        fi
    done < <(printf '%s\n' "${made[@]}" | awk -F/ 'NF { print NF "\t" $0 }' | sort -rn | cut -f2-)
    refresh_icon_cache
    vt_say "removed Vellumtide from $prefix ($removed files)"
    exit 0
fi

if [ -n "${VT_BUILD_DIR:-}" ]; then
    build=$VT_BUILD_DIR
else
    "$HERE/setup.sh"
    build=$VT_REPO/build/release
    vt_configure "$build" -DCMAKE_BUILD_TYPE=Release -DVELLUMTIDE_BUILD_TESTS=OFF -DVELLUMTIDE_BUILD_BENCH=OFF
    ninja -C "$build" -j"$(vt_jobs)" vellumtide
fi
cmake --install "$build" --prefix "$prefix" >/dev/null
refresh_icon_cache
vt_say "installed Vellumtide in $prefix: $prefix/bin/vellumtide, in the application launcher as Vellumtide"
