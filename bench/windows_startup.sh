#!/usr/bin/env bash
# Start-up of the Windows tools under a warm wine against the Linux tools, and against
# the floor of wine itself: an empty Windows program (main returns 0) built by the same
# compiler with the same flags. Each program runs RUNS times (default 40) with --help
# (the empty one with none); the median of the runs is printed in milliseconds.
#
# usage: bench/windows_startup.sh   (after make; see bench/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-40}
wine=/usr/lib/wine/wine64
export WINEPREFIX=$PWD/build/windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 0; }\n' >"$work/empty.c"
x86_64-w64-mingw32-gcc-posix -O2 -static "$work/empty.c" -o "$work/empty.exe"

# The median wall time of `runs` runs of the command, in ms with one decimal.
median() {
    local times=()
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}'
}

/usr/lib/wine/wineserver -p5 # stays 5 s after the last program, so every run finds it
"$wine" "$work/empty.exe" >/dev/null 2>&1 # warm: the server and winedevice.exe run
floor=$(median "$wine" "$work/empty.exe")
printf '%-12s %10s %12s %14s %10s\n' tool "Linux ms" "wine ms" "wine / Linux" "wine / empty.exe"
printf '%-12s %10s %12s %14s %10s\n' empty.exe - "$floor" - 1.00
for t in fatimg modinfo krvn-events; do
    native=$(median "build/host/bin/$t" --help)
    windows=$(median "$wine" "build/windows/bin/$t.exe" --help)
    printf '%-12s %10s %12s %14s %10s\n' "$t" "$native" "$windows" \
        "$(awk -v a="$windows" -v b="$native" 'BEGIN {printf "%.0f", a / b}')" \
        "$(awk -v a="$windows" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')"
done
