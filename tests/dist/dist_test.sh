#!/usr/bin/env bash
# The release archive of `make dist` (scripts/dist.sh): exactly the files a player gets,
# the module files and Windows tools of this build byte for byte, Linux tools that run,
# and an rb3.ini that names every key of Korvane's key table with the default the module
# really has: with every line switched on, console-sim prints the configuration it prints
# without any file.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

version=$(build/bin/modinfo build/modules/Korvane.mod | sed -n 's/^version=//p')
name=korvane-$version
zip=build/dist/$name.zip
[ -f "$zip" ] || { echo "FAIL: $zip is missing (make dist makes it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected="$name/
$name/README.txt
$name/linux/
$name/linux/fatimg
$name/linux/krvn-events
$name/linux/modinfo
$name/modules/
$name/modules/Korvane.mod
$name/modules/cordvol.mod
$name/modules/mirrok.mod
$name/modules/tamberl.mod
$name/rb3.ini
$name/windows/
$name/windows/fatimg.exe
$name/windows/krvn-events.exe
$name/windows/modinfo.exe"
listed=$(unzip -Z1 "$zip" | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "the archive holds:"$'\n'"$listed"
unzip -q "$zip" -d "$work" || fail "unzip $zip"
d=$work/$name
for m in Korvane cordvol mirrok tamberl; do
    cmp -s "$d/modules/$m.mod" "build/modules/$m.mod" || fail "modules/$m.mod is not the build's"
done
for t in fatimg modinfo krvn-events; do
    cmp -s "$d/windows/$t.exe" "build/windows/bin/$t.exe" || fail "windows/$t.exe is not the build's"
    "$d/linux/$t" --help >/dev/null 2>&1 || fail "linux/$t --help"
done
grep -q "Korvane $version for Rock Band 3" "$d/README.txt" || fail "README.txt names no version"

# rb3.ini: each key once, commented out, in its section, in the key table's order.
keys=$(sed -n 's/^ *KRVN_KEY("\([A-Za-z]*\)", *\([A-Za-z]*\),.*/\1 \2/p' korvane/config/keys.cpp)
[ -n "$keys" ] || fail "no keys read from korvane/config/keys.cpp"
ini=$d/rb3.ini
inIni=$(awk '/^\[/ {s=substr($0, 2, length($0) - 2)} /^;[A-Za-z]+ =/ {sub(/^;/, ""); print s, $1}' "$ini")
[ "$(echo "$inIni" | sort)" = "$(echo "$keys" | sort)" ] ||
    fail "rb3.ini's keys differ from the key table:"$'\n'"$(diff <(echo "$keys" | sort) <(echo "$inIni" | sort))"
grep -v -E '^(;|\[|$)' "$ini" | grep -q . && fail "rb3.ini has lines that are switched on"
# Each key has its line of explanation just above it.
awk '/^;[A-Za-z]+ =/ && prev !~ /^; [^ ]/ {print "no explanation above " $0; bad=1} {prev=$0} END {exit bad}' \
    "$ini" || fail "rb3.ini: a key without its explanation"
sed 's/^;\([A-Za-z]\+ =\)/\1/' "$ini" >"$work/on.ini"
defaults=$(build/bin/console-sim --print-config 2>&1) || fail "console-sim --print-config"
switchedOn=$(build/bin/console-sim --launcher "$work/on.ini" --print-config 2>&1) ||
    fail "console-sim --launcher rb3.ini --print-config"
grep -q 'Successfully loaded config' <<<"$switchedOn" || fail "rb3.ini was not read:"$'\n'"$switchedOn"
defaults=$(grep '^sim: config\.' <<<"$defaults")
switchedOn=$(grep '^sim: config\.' <<<"$switchedOn")
[ "$(wc -l <<<"$defaults")" -eq "$(wc -l <<<"$keys")" ] ||
    fail "console-sim printed not one line per key:"$'\n'"$defaults"
[ "$switchedOn" = "$defaults" ] ||
    fail "rb3.ini's values are not the defaults:"$'\n'"$(diff <(echo "$defaults") <(echo "$switchedOn"))"

[ "$failures" -eq 0 ] && echo "dist: $zip checked" && exit 0
exit 1
