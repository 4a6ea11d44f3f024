#!/usr/bin/env bash
# The main job: check the four module files against the module format, build an SD card
# image from examples/sdcard/ with the real tools (mkfs.fat, mcopy), then boot the modules
# in the console double on that card with examples/disc/ as the game disc, let the game
# read one path that has a raw file on the card and one that has none, and print the log.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/sbin:/sbin:$PATH
build/bin/modinfo --check build/modules/*.mod
echo
image=build/sdcard.img
rm -f "$image"
mkfs.fat -F 16 -n KORVANE -C "$image" 32768 >/dev/null
mcopy -s -i "$image" examples/sdcard/* ::/
echo "run-main: $image from examples/sdcard/:"
mdir -/ -b -i "$image" ::/ | sed 's/^/run-main:   /'
echo
build/bin/console-sim --sd "$image" --disc examples/disc \
    --read songs/korvane/korvane.dta --read songs/gen/songs.dta --read ui/title.txt
