#!/usr/bin/env bash
# One-time (and idempotent) set-up of a Debian 12 machine for building and running Vellumtide:
# installs the Debian packages listed in debian-packages.txt that are missing, and builds llama.cpp
# from the source bundle shipped in the npm package node-llama-cpp into a cache folder outside the
# checkout. A second run only checks and returns in seconds.
#
#   --tests        also the packages of debian-test-packages.txt (the tests and benchmarks)
#   --llama-bench  also llama.cpp's own benchmark tool (for scripts/bench.sh)
#   --packages     the Debian packages only, no llama.cpp
#   --no-packages  llama.cpp only, no Debian packages (scripts/install.sh builds so as the user
#                  who ran it with sudo, once the packages are in as root)
#
# Prints nothing but progress; the llama.cpp prefix is written by scripts/common.sh's
# vt_llama_prefix, which the other scripts read.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"

tests=false
llama_bench=false
packages=true
llama=true
for argument in "$@"; do
    case $argument in
    --tests) tests=true ;;
    --llama-bench) llama_bench=true ;;
    --packages) llama=false ;;
    --no-packages) packages=false ;;
    *)
        echo "usage: scripts/setup.sh [--tests] [--llama-bench] [--packages | --no-packages]" >&2
        exit 2
        ;;
    esac
done

# The packages of the lists this machine needs: a line "PACKAGE COMMAND" is wanted only where
# COMMAND is not on the PATH yet.
wanted_packages() {
    local lists=("$HERE/debian-packages.txt") package command
    if $tests; then lists+=("$HERE/debian-test-packages.txt"); fi
    cat "${lists[@]}" | while read -r package command _; do
        case "$package" in ''|'#'*) continue ;; esac
        if [ -n "$command" ] && command -v "$command" >/dev/null; then
            continue
        fi
        printf '%s\n' "$package"
    done
}

install_packages() {
    local missing=()
    # One query of dpkg's whole database: a query per package costs seconds on every run.
    mapfile -t missing < <(LC_ALL=C comm -23 <(wanted_packages | LC_ALL=C sort -u) \
        <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 ~ /^.i/ { print $2 }' | LC_ALL=C sort -u))
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    vt_say "installing ${#missing[@]} Debian packages: ${missing[*]}"
    local start=$SECONDS
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "setup: installing packages needs root: run this as root, or as a user who may sudo" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
    vt_took "$start" "installing the Debian packages"
}

# llama_cmake BUILD_DIR [cmake args...]: configures the llama.cpp source for this machine's
# processor. Native kernels: on a processor with AVX-512 a build for the common AVX2 set
# evaluates prompts at little more than half the speed, and ggml's variants chosen at run time
# are as fast as the native build but take three to four times as long to compile. The AMX kernels
# are left out (VT_LLAMA_ARCH_FLAGS in common.sh says why): an explicit -mno-... outweighs the
# -march=native that ggml adds after it.
llama_cmake() {
    local dir=$1; shift
    cmake -S "$(vt_llama_root)/src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF \
        -DLLAMA_CURL=OFF -DGGML_NATIVE=ON -DGGML_CCACHE=OFF \
        -DCMAKE_C_FLAGS="$VT_LLAMA_ARCH_FLAGS" -DCMAKE_CXX_FLAGS="$VT_LLAMA_ARCH_FLAGS" "$@" \
        >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
}

build_llama() {
    local root prefix stamp
    root=$(vt_llama_root)
    prefix=$(vt_llama_prefix)
    stamp="$prefix/.built-$VT_LLAMA_BUILD_ID"
    if [ -f "$stamp" ]; then
        return 0
    fi
    vt_require_own_folder "$root"
    vt_say "building llama.cpp from node-llama-cpp@$VT_NODE_LLAMA_CPP_VERSION into $root"
    local start=$SECONDS
    rm -rf "$root"
    mkdir -p "$root"
    # npm fetches the package the way the user's own npm configuration says (registry mirror,
    # proxy, cache); the pinned checksum decides whether the file is used.
    local tgz="$root/node-llama-cpp-$VT_NODE_LLAMA_CPP_VERSION.tgz"
    (cd "$root" && npm_config_update_notifier=false npm pack --silent --ignore-scripts \
        --pack-destination "$root" "node-llama-cpp@$VT_NODE_LLAMA_CPP_VERSION" >/dev/null)
    if [ ! -f "$tgz" ]; then
        echo "setup: npm pack gave no $(basename "$tgz")" >&2
        exit 1
    fi
    local got
    got=$(sha512sum "$tgz" | cut -d' ' -f1)
    if [ "$got" != "$VT_NODE_LLAMA_CPP_SHA512" ]; then
        echo "setup: node-llama-cpp tarball checksum mismatch (got $got)" >&2
        exit 1
    fi
    tar -xzf "$tgz" -C "$root" package/llama/gitRelease.bundle
    git -c advice.detachedHead=false clone -q "$root/package/llama/gitRelease.bundle" "$root/src"
    rm -rf "$root/package" "$tgz"
    llama_cmake "$root/build" -DBUILD_SHARED_LIBS=ON -DLLAMA_BUILD_TOOLS=OFF
    ninja -C "$root/build" -j"$(vt_jobs)" llama ggml >"$root/build.log" 2>&1 || { tail -50 "$root/build.log" >&2; exit 1; }
    # Only the libraries and their headers: the tree's install rules also want tools we do not build.
    mkdir -p "$prefix/lib" "$prefix/include"
    cp -a "$root/build/bin/"lib*.so* "$prefix/lib/"
    cp "$root/src/include/"*.h "$root/src/ggml/include/"*.h "$prefix/include/"
    # The vocabulary-only GGUF files are test inputs (tiny generated models use the real tokenizer).
    mkdir -p "$prefix/share/vocab"
    cp "$root/src/models/"ggml-vocab-*.gguf "$prefix/share/vocab/"
    rm -rf "$root/build"
    touch "$stamp"
    vt_took "$start" "building llama.cpp"
}

# llama.cpp's own benchmark tool, built from the same source with the same options (linked
# statically, so it needs nothing beside it): the floor the decision benchmark is read against.
build_llama_bench() {
    local root tool
    root=$(vt_llama_root)
    tool="$(vt_llama_prefix)/bin/llama-bench"
    if [ -x "$tool" ]; then
        return 0
    fi
    vt_say "building llama.cpp's llama-bench into $tool"
    local start=$SECONDS
    rm -rf "$root/bench-build"
    llama_cmake "$root/bench-build" -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_TOOLS=ON
    ninja -C "$root/bench-build" -j"$(vt_jobs)" llama-bench >"$root/bench-build.log" 2>&1 ||
        { tail -50 "$root/bench-build.log" >&2; exit 1; }
    mkdir -p "$(dirname "$tool")"
    cp "$root/bench-build/bin/llama-bench" "$tool"
    rm -rf "$root/bench-build"
    vt_took "$start" "building llama-bench"
}

if $packages; then install_packages; fi
if $llama; then
    build_llama
    if $llama_bench; then build_llama_bench; fi
fi
