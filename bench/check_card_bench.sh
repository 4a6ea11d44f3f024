#!/usr/bin/env bash
# console-sim --check-card on cards with N files in one folder (N_song.mid long names,
# made by mcopy): the whole check, warm (median of three runs after one), and the time
# per file beyond the check of the same card with no files (the boot and the card).
# Usage: bench/check_card_bench.sh [N ...]   (default 500 1000 2000 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/sbin:/sbin:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(500 1000 2000 3000)

# The median of three warm runs of the check on `$1`, in seconds.
timed() {
    build/bin/console-sim --check-card --sd "$1" >"$work/out" || true
    for r in 1 2 3; do
        start=$(date +%s.%N)
        build/bin/console-sim --check-card --sd "$1" >"$work/out" || true
        end=$(date +%s.%N)
        echo "$end $start" | awk '{ print $1 - $2 }'
    done | sort -n | sed -n 2p
}

card() {
    rm -rf "$work/tree" && mkdir -p "$work/tree/rb3/songs/many"
    for i in $(seq 1 "$1"); do echo "$i" > "$work/tree/rb3/songs/many/${i}_song.mid"; done
    rm -f "$work/card.img"
    mkfs.fat -F 16 -C "$work/card.img" 65536 >/dev/null
    mcopy -s -i "$work/card.img" "$work/tree"/* ::/
}

card 0
base=$(timed "$work/card.img")
printf '| files | check, warm | per file beyond the empty card (%.2f s) |\n|---|---|---|\n' "$base"
for n in "${counts[@]}"; do
    card "$n"
    t=$(timed "$work/card.img")
    grep -q "^raw: $n files in sd:/rb3$" "$work/out" || { echo "bench: $n files not all checked" >&2; exit 1; }
    awk -v n="$n" -v t="$t" -v b="$base" \
        'BEGIN { printf "| %d | %.2f s | %.3f ms |\n", n, t, (t - b) * 1000 / n }'
done
