#!/usr/bin/env bash
# The main job: check the four module files against the module format, build an SD card
# image from examples/sdcard/ with the real tools (mkfs.fat, mcopy), then boot the modules
# in the console double on that card with examples/disc/ as the game disc, let the game
# read one path that has a raw file on the card and one that has none, and print the log.
# The card holds the module files too, in /modules.
#
#   SD=card.img     use this card (an image or a card reader's device) as it is: nothing
#                   is built or copied onto it
#   READ="a b ..."  game paths the game reads too (songs/x/x.mid, ...)
#   CARD_FILES=DIR  the folder the built card is made from (default examples/sdcard)
#   CARD_IMAGE=IMG  where the built card goes (default build/sdcard.img)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/sbin:/sbin:$PATH
build/bin/modinfo --check build/modules/*.mod
echo
files=${CARD_FILES:-examples/sdcard}
if [ -n "${SD:-}" ]; then
    image=$SD
    if [ ! -e "$image" ]; then
        echo "run-main: SD=$image: no such card image" >&2
        exit 1
    fi
    echo "run-main: the card $image as it is"
else
    image=${CARD_IMAGE:-build/sdcard.img}
    # Big enough for what the folder holds and the module files: every file and folder
    # rounded up to a cluster of 32 KiB (FAT16's largest here), a tenth more, 16 MiB for
    # the tables, at least 32 MiB. FAT16 below 2 GiB, FAT32 from there on.
    mib=$(find "$files" build/modules/*.mod -mindepth 0 -printf '%y %s\n' |
          awk '{ c += int(($2 + 32767) / 32768) + ($1 == "d") } END {
                 m = int(c * 32768 * 1.1 / 1048576) + 16; print (m < 32 ? 32 : m) }')
    if [ "$mib" -lt 2048 ]; then fat=16; else fat=32; fi
    rm -f "$image"
    mkfs.fat -F "$fat" -n KORVANE -C "$image" $((mib * 1024)) >/dev/null
    mcopy -s -i "$image" "$files"/* ::/
    # The module files too, where a module loader may look for them.
    mmd -D s -i "$image" ::modules
    mcopy -D o -i "$image" build/modules/*.mod ::modules/
    echo "run-main: $image ($mib MiB, FAT$fat) from $files/:"
    mdir -/ -b -i "$image" ::/ | sed 's/^/run-main:   /'
fi
echo
reads=(--read songs/korvane/korvane.dta --read songs/gen/songs.dta --read ui/title.txt)
for path in ${READ:-}; do
    reads+=(--read "$path")
done
build/bin/console-sim --sd "$image" --disc examples/disc "${reads[@]}"
