#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; as a non-root user it
# names the apt-get line to run instead.
set -euo pipefail
pkgs=(cmake g++ make g++-powerpc-linux-gnu qemu-user googletest libinih-dev dosfstools mtools
      fdisk exfatprogs libbenchmark-dev pkg-config libcpp-httplib-dev chromium dolphin-emu)
[ "${1:-}" = "--fuzz" ] && pkgs+=(clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages: ${missing[*]}" >&2
    echo "deps: run: apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
