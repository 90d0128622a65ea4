#!/usr/bin/env bash
# Builds Vellumtide as scripts/run.sh does (set-up included) and installs it as a desktop
# application, or removes what an install put there:
#   scripts/install.sh [PREFIX]              into PREFIX; by default ~/.local, as root /usr/local
#   scripts/install.sh --uninstall [PREFIX]  removes exactly what the installs into PREFIX made, and
#                                            the login entry that starts the program removed
# Run with sudo in a user's own checkout, it builds as that user (in their build folder, with their
# llama.cpp cache) and only installs the packages and the program as root.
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

# Where the install leaves its record (cmake/VellumtideInstallSteps.cmake writes it): beside the
# libraries, where no data of the user's lies. Installs of earlier versions left it in
# share/vellumtide, which for an install into ~/.local is the user's data folder.
record=lib/vellumtide
older_record=share/vellumtide

# A path of the record, relative to the prefix: one that leaves the prefix is no path of ours.
inside_prefix() {
    case "/$1/" in
    //|*/../*|*/./*) return 1 ;;
    esac
    case $1 in /*) return 1 ;; esac
}

# The user who ran this with sudo, when the checkout is theirs: the build is theirs, so that
# nothing in their checkout ends up root's (their next build would fail on it).
build_user=
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
    [ "$(stat -c %u "$VT_REPO")" = "${SUDO_UID:-}" ]; then
    build_user=$SUDO_USER
fi

# The home of the user this is for (under sudo, the one who ran it) and their XDG folders: where
# the program keeps its settings, data and login entry.
under_sudo=false
if [ -n "${SUDO_USER:-}" ] && [ "$(id -u)" -eq 0 ] && [ "$SUDO_USER" != root ]; then
    under_sudo=true
    user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    config_home=$user_home/.config
    data_home=$user_home/.local/share
else
    user_home=$HOME
    case ${XDG_CONFIG_HOME:-} in /*) config_home=$XDG_CONFIG_HOME ;; *) config_home=$HOME/.config ;; esac
    case ${XDG_DATA_HOME:-} in /*) data_home=$XDG_DATA_HOME ;; *) data_home=$HOME/.local/share ;; esac
fi

# has_record PREFIX: whether an install into PREFIX left its record there.
has_record() {
    local folder
    for folder in "$record" "$older_record"; do
        [ ! -f "$1/$folder/install_manifest.txt" ] || return 0
    done
    return 1
}

# uninstall_command PREFIX: what removes the install in PREFIX, one of the two the README shows.
uninstall_command() {
    if [ "$1" = /usr/local ]; then
        if [ "$(id -u)" -eq 0 ]; then echo "scripts/install.sh --uninstall"; else echo "sudo scripts/install.sh --uninstall"; fi
    elif [ "$1" = "$user_home/.local" ] && $under_sudo; then
        echo "scripts/install.sh --uninstall, without sudo,"
    elif [ "$1" = "$user_home/.local" ] && [ "$(id -u)" -ne 0 ]; then
        echo "scripts/install.sh --uninstall"
    else
        echo "scripts/install.sh --uninstall $1"
    fi
}

# exec_program VALUE: the program an Exec value starts (its first argument, unquoted), as the
# program reads its own login entry.
exec_program() {
    local value=$1 plain= program= i c
    # The escapes of every string value first.
    for ((i = 0; i < ${#value}; i++)); do
        c=${value:i:1}
        if [ "$c" = '\' ] && [ $((i + 1)) -lt ${#value} ]; then
            i=$((i + 1))
            case ${value:i:1} in
            s) c=' ' ;; n) c=$'\n' ;; t) c=$'\t' ;; r) c=$'\r' ;; '\') c='\' ;;
            *) c="\\${value:i:1}" ;;
            esac
        fi
        plain+=$c
    done
    if [ "${plain:0:1}" = '"' ]; then
        for ((i = 1; i < ${#plain}; i++)); do
            c=${plain:i:1}
            [ "$c" = '"' ] && break
            if [ "$c" = '\' ] && [ $((i + 1)) -lt ${#plain} ]; then
                i=$((i + 1))
                c=${plain:i:1}
            fi
            program+=$c
        done
        [ $i -lt ${#plain} ] || return 0  # no closing quote
    else
        program=${plain%%[ $'\t']*}
    fi
    printf '%s\n' "${program//"%%"/%}"
}

# remove_login_entry PROGRAM [PATH]: the login entry that "Launch Vellumtide at login" wrote goes
# when it starts PROGRAM, or PATH, the program's path with links resolved, which the program
# names itself by (what would be left would start nothing at the next login); one that starts
# another copy stays.
remove_login_entry() {
    local entry=$config_home/autostart/vellumtide.desktop exec started
    [ -f "$entry" ] || return 0
    exec=$(sed -n 's/^Exec[ ]*=[ ]*//p' "$entry" | tail -1)
    started=$(exec_program "$exec")
    if [ -n "$started" ] && { [ "$started" = "$1" ] || [ "$started" = "${2:-}" ]; }; then
        rm -f -- "$entry"
        vt_say "removed the login entry $entry, which started $started"
    fi
}

# The icon theme's cache, where the prefix has one, is told what changed (launchers read only it).
refresh_icon_cache() {
    local theme=$prefix/share/icons/hicolor
    if [ -f "$theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
        gtk-update-icon-cache -q -t -f "$theme" || true
    fi
}

if $uninstall; then
    if ! has_record "$prefix"; then
        echo "install.sh: nothing of Vellumtide is installed in $prefix (no $record/install_manifest.txt)" >&2
        # The other of the two default prefixes, where the install may have gone instead.
        for other in "$user_home/.local" /usr/local; do
            if [ "$other" != "$prefix" ] && has_record "$other"; then
                echo "install.sh: Vellumtide is installed in $other: $(uninstall_command "$other") removes it" >&2
            fi
        done
        exit 1
    fi
    removed=0
    program=$prefix/bin/vellumtide
    resolved=$(readlink -f -- "$program" 2>/dev/null || true)
    made=()
    # This version's record, and one an earlier version left where it kept it.
    for folder in "$record" "$older_record"; do
        manifest=$prefix/$folder/install_manifest.txt
        folders=$prefix/$folder/install_folders.txt
        [ -f "$manifest" ] || continue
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
        if [ -f "$folders" ]; then
            mapfile -t -O "${#made[@]}" made <"$folders"
        fi
        rm -f -- "$manifest" "$folders"
    done
    # The folders the installs made, deepest first, where nothing else has been put in them.
    while IFS= read -r path; do
        if inside_prefix "$path" && [ -d "$prefix/$path" ] && [ ! -L "$prefix/$path" ]; then
            rmdir -- "$prefix/$path" 2>/dev/null || true
        fi
    done < <(printf '%s\n' "${made[@]}" | awk -F/ 'NF { print NF "\t" $0 }' | sort -rn | cut -f2-)
    refresh_icon_cache
    vt_say "removed Vellumtide from $prefix ($removed files)"
    remove_login_entry "$program" "$resolved"
    # What of the user's own is still there: a folder they removed (to forget everything) is not
    # named as kept.
    kept=()
    [ ! -d "$config_home/vellumtide" ] || kept+=("your accounts, rules and settings in $config_home/vellumtide")
    [ ! -d "$data_home/vellumtide" ] || kept+=("the processing log and the downloaded model in $data_home/vellumtide")
    if [ ${#kept[@]} -eq 0 ]; then
        vt_say "left your keyring as it was: remove the passwords of Vellumtide there yourself if any are left"
    else
        printf -v kept_text '%s, ' "${kept[@]}"
        vt_say "kept ${kept_text}and the passwords in your keyring: remove them yourself if you no longer want them"
    fi
    exit 0
fi

if [ -n "${VT_BUILD_DIR:-}" ]; then
    build=$VT_BUILD_DIR
elif [ -n "$build_user" ]; then
    "$HERE/setup.sh" --packages
    vt_say "building as $build_user, who ran this with sudo"
    build=$VT_REPO/build/release
    # With the cache below their home: one that root's environment names would be root's.
    runuser -u "$build_user" -- env -u SUDO_USER -u SUDO_UID -u SUDO_GID -u SUDO_COMMAND \
        -u XDG_CACHE_HOME -u VELLUMTIDE_CACHE_DIR \
        bash -c '. "$1/common.sh" && "$1/setup.sh" --no-packages && vt_build_release' bash "$HERE"
else
    "$HERE/setup.sh"
    build=$VT_REPO/build/release
    vt_build_release
fi
cmake --install "$build" --prefix "$prefix" >/dev/null
# cmake notes in the build folder what it installed: that file stays the build's owner's.
if [ -n "$build_user" ]; then
    chown -h "$SUDO_UID:$SUDO_GID" "$build/install_manifest.txt"
fi
refresh_icon_cache
vt_say "installed Vellumtide in $prefix: $prefix/bin/vellumtide, in the application launcher as Vellumtide"
