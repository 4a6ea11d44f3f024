#!/usr/bin/env bash
# console-sim --check-card on cards with N files in one folder (N_song.mid long names,
# made by mcopy): the time of the whole check, warm (the second of two runs), and per file.
# Usage: bench/check_card_bench.sh [N ...]   (default 500 1000 2000 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/sbin:/sbin:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(500 1000 2000 3000)
printf '| files | check, warm | per file |\n|---|---|---|\n'
for n in "${counts[@]}"; do
    rm -rf "$work/tree" && mkdir -p "$work/tree/rb3/songs/many"
    for i in $(seq 1 "$n"); do echo "$i" > "$work/tree/rb3/songs/many/${i}_song.mid"; done
    mkfs.fat -F 16 -C "$work/card.img" 65536 >/dev/null
    mcopy -s -i "$work/card.img" "$work/tree"/* ::/
    build/bin/console-sim --check-card --sd "$work/card.img" >/dev/null || true
    start=$(date +%s.%N)
    build/bin/console-sim --check-card --sd "$work/card.img" >"$work/out" || true
    end=$(date +%s.%N)
    grep -q "^raw: $n files in sd:/rb3$" "$work/out" || { echo "bench: $n files not all checked" >&2; exit 1; }
    awk -v n="$n" -v s="$start" -v e="$end" \
        'BEGIN { t = e - s; printf "| %d | %.2f s | %.2f ms |\n", n, t, t * 1000 / n }'
    rm -f "$work/card.img"
done
