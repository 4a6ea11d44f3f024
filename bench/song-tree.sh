#!/usr/bin/env bash
# Makes a tree of raw song files laid out as a card's rb3/ folder is: for each song a
# folder with its audio and, below gen/, its notes and its scene; a songs.dta beside the
# songs and an album picture in some. Full size: 650 songs, 1,981 files in 1,302 folders
# (rb3/ and rb3/songs/ included), about 918 MB. The bytes are pseudo-random (one pool of
# /dev/urandom, read at a different place for each file) and the sizes fixed by the song's
# number, so two runs make the same layout.
#
#   bench/song-tree.sh DIR [SONGS]    # SONGS (default 650) scales the tree down
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: bench/song-tree.sh DIR [SONGS]" >&2; exit 2; }
out=$1
songs=${2:-650}
[ -e "$out" ] && { echo "song-tree: $out: exists already" >&2; exit 1; }
mkdir -p "$out/rb3/songs"
pool=$out/.pool
head -c $((4 * 1024 * 1024)) /dev/urandom > "$pool"

# Writes SIZE bytes (at most 2 MiB) of the pool, from OFFSET, to FILE.
piece() {
    dd if="$pool" of="$1" bs=1M skip=$(($3 % (2 * 1024 * 1024))) count="$2" \
        iflag=skip_bytes,count_bytes status=none
}

dta=$out/rb3/songs/songs.dta
: > "$dta"
for ((n = 0; n < songs; n++)); do
    name=$(printf 'song%03d_%s' "$n" "$(printf '%x' $((n * 2654435761 % 65536)))")
    dir=$out/rb3/songs/$name
    mkdir -p "$dir/gen"
    # Audio 1.0 to 1.6 MB, notes 20 to 60 KB, scene 40 to 100 KB: 1.41 MB a song.
    piece "$dir/$name.mogg" $((1000000 + (n * 7919) % 600000)) $((n * 4099))
    piece "$dir/gen/$name.mid" $((20000 + (n * 104729) % 40000)) $((n * 7))
    piece "$dir/gen/$name.milo_wii" $((40000 + (n * 15485863) % 60000)) $((n * 13))
    if [ $((n % 21)) -eq 0 ] && [ "$n" -gt 0 ]; then
        piece "$dir/gen/${name}_keep.png_wii" 87424 $((n * 31))
    fi
    printf '(%s (name "Song %d") (artist "Band %d"))\n' "$name" "$n" "$((n % 97))" >> "$dta"
done
rm -f "$pool"
files=$(find "$out" -type f | wc -l)
folders=$(find "$out" -mindepth 1 -type d | wc -l)
bytes=$(du -sb "$out" | cut -f1)
echo "song-tree: $out: $files files in $folders folders, $bytes bytes"
