#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; as a non-root user it
# names the apt-get line to run instead. Then fetches the one source file of the Windows
# build that no Debian binary package holds (fetch_httplib below).
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(cmake g++ make g++-powerpc-linux-gnu qemu-user googletest libinih-dev dosfstools mtools
      fdisk exfatprogs libbenchmark-dev pkg-config libcpp-httplib-dev chromium dolphin-emu strace
      hyperfine iproute2 g++-mingw-w64-x86-64-posix wine64 zip unzip dpkg-dev)
[ "${1:-}" = "--fuzz" ] && pkgs+=(clang libclang-rt-14-dev)

# Debian's libcpp-httplib-dev holds the split header, whose code is in a Linux shared
# library; the Windows build needs the complete single header of the same version, which
# is in Debian's source package. apt-get source fetches it with a sources list of its own
# (a deb-src line for each suite of the system's lists), leaving the system's apt set-up
# as it is.
fetch_httplib() {
    local out=build/deps/cpp-httplib
    [ -s "$out/httplib.h" ] && return 0
    local version
    version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
    local work
    work=$(mktemp -d)
    trap 'rm -rf "$work"' RETURN
    # One deb-src line per suite the system installs from.
    {
        { grep -h -E '^URIs:|^Suites:' /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } |
            awk '/^URIs:/ {uri=$2} /^Suites:/ {for (i = 2; i <= NF; i++) print "deb-src", uri, $i, "main"}'
        grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' || true
    } >"$work/sources.list"
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
    local opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                -o APT::Sandbox::User=root
                -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
    echo "deps: fetching cpp-httplib $version (Debian source package) for the Windows build"
    apt-get -qq "${opts[@]}" update
    (cd "$work" && apt-get -qq "${opts[@]}" source "cpp-httplib=$version" >/dev/null 2>&1)
    local header
    header=$(ls "$work"/cpp-httplib-*/httplib.h)
    grep -q 'class Server' "$header" && grep -q 'inline bool Server::listen_after_bind' "$header" || {
        echo "deps: $header is not the complete single header" >&2
        return 1
    }
    mkdir -p "$out"
    cp "$header" "$out/httplib.h"
}

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "deps: missing packages: ${missing[*]}" >&2
        echo "deps: run: apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
fetch_httplib
