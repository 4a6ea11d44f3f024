#!/usr/bin/env bash
# Packs build/dist/korvane-VERSION.zip, what a player needs: the four module files, the
# commented rb3.ini, the Windows and the Linux tools and a short text for players
# (dist/). VERSION is the one Korvane.mod states.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(build/bin/modinfo build/modules/Korvane.mod | sed -n 's/^version=//p')
[ -n "$version" ] || { echo "dist: build/modules/Korvane.mod states no version" >&2; exit 1; }
name=korvane-$version
stage=build/dist/$name
rm -rf "$stage" "build/dist/$name.zip"
mkdir -p "$stage/modules" "$stage/windows" "$stage/linux"
for m in Korvane cordvol mirrok tamberl; do
    cp build/modules/$m.mod "$stage/modules/"
done
for t in fatimg modinfo krvn-events; do
    cp build/windows/bin/$t.exe "$stage/windows/"
    cp build/host/bin/$t "$stage/linux/"
    strip "$stage/linux/$t"
done
cp dist/rb3.ini "$stage/"
sed "s/VERSION/$version/" dist/README.txt >"$stage/README.txt"
# The text for players in CR LF, for Windows editors of old; rb3.ini as the console reads it.
sed -i "s/\$/\r/" "$stage/README.txt"
(cd build/dist && zip -q -X -r "$name.zip" "$name")
echo "dist: build/dist/$name.zip"
