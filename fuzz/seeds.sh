#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made by the real tools: card images by mkfs.fat,
# sfdisk and mcopy (each cut after its last non-zero sector by fuzz_trim), module files
# from the console build.
#   fuzz/seeds.sh CORPUS_DIR FUZZERS_DIR MODULES_DIR...   (from the top folder)
set -euo pipefail
out=$1 bin=$2
shift 2
trim=$bin/fuzz_trim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- card images ----
card=$out/card
mkdir -p "$card"
printf 'hello from the card\n' >"$work/small.txt"
head -c 70000 /dev/urandom >"$work/big.bin"
printf '[General]\nRawfilesDir = rb3\n' >"$work/rb3.ini"

# fill IMAGE [mtools offset]: files, a directory with long names, a nested directory.
fill() {
    local img=$1@@${2:-0}
    mcopy -i "$img" "$work/small.txt" ::README.TXT
    mcopy -i "$img" "$work/rb3.ini" ::rb3.ini
    mmd -i "$img" ::rb3 ::rb3/songs "::rb3/A directory with a long name"
    mcopy -i "$img" "$work/big.bin" "::rb3/songs/a song file with a long name.mid"
    mcopy -i "$img" "$work/small.txt" "::rb3/A directory with a long name/x.dta"
    mdel -i "$img" ::rb3.ini
    mcopy -i "$img" "$work/rb3.ini" ::rb3/rb3.ini
}

# volume NAME BYTES MKFS_OPTIONS
volume() {
    local img=$card/$1
    rm -f "$img"
    truncate -s "$2" "$img"
    mkfs.fat $3 "$img" >/dev/null
    fill "$img"
    "$trim" "$img"
}
volume fat12-512 1M "-F 12 -S 512 -s 1 -n FAT12"
volume fat12-4096 2M "-F 12 -S 4096 -s 1 -n BIGSECTORS"
volume fat16-512 4M "-F 16 -S 512 -s 1 -n FAT16"
volume fat16-2048 12M "-F 16 -S 2048 -s 1"
volume fat32-512 34M "-F 32 -S 512 -s 1 -n FAT32"

# A partition table with one FAT16 partition at sector 63, and an extended partition
# whose second logical partition holds FAT12 (close behind its boot records: every
# sector before the volume is in every input grown from the seed).
img=$card/mbr-fat16
rm -f "$img"
truncate -s 8M "$img"
printf 'label: dos\nstart=63, size=12288, type=6\n' | sfdisk -q "$img"
mkfs.fat -F 16 -S 512 -s 1 --offset 63 "$img" 6144 >/dev/null
fill "$img" $((63 * 512))
"$trim" "$img"

img=$card/ebr-fat12
rm -f "$img"
truncate -s 8M "$img"
printf 'label: dos\nstart=63, size=12288, type=f\nstart=65, size=64, type=1\nstart=131, size=4096, type=1\n' |
    sfdisk -q "$img"
mkfs.fat -F 12 -S 512 -s 1 --offset 131 "$img" 2048 >/dev/null
fill "$img" $((131 * 512))
"$trim" "$img"

# A card of 2048-byte sectors with a partition table: bytes 0x0B-0x0C of sector 0, which
# a partitioning tool leaves zero, name the medium's sector size to fuzz/memdev as a boot
# sector there would. The FAT16 partition starts at sector 16 (32 KiB), in those sectors.
img=$card/mbr-fat16-2048
rm -f "$img"
truncate -s 12M "$img"
printf 'label: dos\nstart=16, size=4608, type=6\n' | sfdisk -q "$img"
mkfs.fat -F 16 -S 2048 -s 1 --offset 16 "$img" 9216 >/dev/null
fill "$img" $((16 * 2048))
printf '\x00\x08' | dd of="$img" bs=1 seek=11 conv=notrunc status=none
"$trim" "$img"

# ---- configuration texts ----
ini=$out/ini
mkdir -p "$ini"
for f in examples/*.ini; do
    [ -f "$f" ] && cp -f "$f" "$ini/"
done
printf '\xef\xbb\xbf[General]\nForcedVenue = FALSE\nLanguageOverride=fre\n; comment\n' >"$ini/bom"
printf '[Wii]\nNASServer = host ;comment\n[Events]\nBroadcastTarget:host;x\n[bad\nnovalue\n' >"$ini/comments"
printf '[General]\nRawfilesDir=%0200d\nTrackSpeedMultiplier = fast\n' 7 >"$ini/long"

# ---- paths on the path target's fixed volume (tests/fuzz/fixtures/path-volume.img) ----
paths=$out/path
mkdir -p "$paths"
printf '/README.TXT' >"$paths/file"
printf 'sd:/rb3/songs/long directory name/A SONG.MID' >"$paths/long-name"
printf 'rb3//songs/' >"$paths/directory"
printf '/sub/f/' >"$paths/below-file"
printf '/rb3/new file name.txt' >"$paths/new"
printf 'sd:/a:b' >"$paths/second-colon"
printf '../../sub/./f' >"$paths/dots"

# ---- gateway answers (records of control, length, bytes; see fuzz/gateway.h) ----
# bytes N HEX...: N bytes, the given ones first, zeros after them.
bytes() {
    local n=$1 i=0
    shift
    for h in "$@"; do
        printf "\\x$h"
        i=$((i + 1))
    done
    head -c $((n - i)) /dev/zero
}
# pcp_answer RESULT PORT_HI PORT_LO: a PCP MAP answer, lifetime 3600, address 5.6.7.8.
pcp_answer() {
    bytes 4 02 81 00 "$1"
    bytes 4 00 00 0e 10
    bytes 34
    bytes 2 "$2" "$3"
    bytes 12
    bytes 4 05 06 07 08
}
gw=$out/gateway
mkdir -p "$gw"
{ bytes 1; bytes 2 00 3c; pcp_answer 00 23 8f; } >"$gw/pcp-success"
{ bytes 1; bytes 2 00 3c; pcp_answer 00 23 90; } >"$gw/pcp-other-port"
{ bytes 1; bytes 2 00 04; bytes 4 02 81 00 01; bytes 2 00 0c; bytes 12 00 80 00 00 00 00 00 00 09 08 07 06
  bytes 2 00 10; bytes 16 00 81 00 00 00 00 00 00 23 8f 23 8f 00 00 00 02; bytes 2 fc 00; } >"$gw/natpmp"
{ bytes 1; bytes 2 01 3c; pcp_answer 00 23 8f; bytes 2 00 08; bytes 8 02 81 00 00; } >"$gw/elsewhere-short"
{ bytes 1; bytes 2 fc 00; bytes 2 fc 00; bytes 2 fc 00; bytes 2 03 00; } >"$gw/silence"

# ---- event datagrams as the game sends them ----
ev=$out/event
mkdir -p "$ev"
printf 'KRVN\x00\x00\x04\x020.7\x00' >"$ev/version"
printf 'KRVN\x00\x01\x01\x03\x01' >"$ev/game-state"
printf 'KRVN\x00\x07\x0c\x02\x01\x01\x00\x01\x02\x03\x00\x04\x05\x06\x00\x07' >"$ev/band"
printf 'KRVN\x00\x08\x0a\x02bluemoon\xc3\xa9' >"$ev/venue"
printf 'KRVN\x00\x09\x0c\x02In "menu"\t\n' >"$ev/presence"
{ printf 'KRVN\x00\x0a\xfa\x02mod-id\x00\x00\x00\x00data text'; head -c 231 /dev/zero; } >"$ev/mod-data"

# ---- module files ----
module=$out/module
mkdir -p "$module"
for dir in "$@"; do
    [ -d "$dir" ] || continue
    find "$dir" -maxdepth 1 -name '*.mod' -exec cp -f {} "$module/" \;
done
