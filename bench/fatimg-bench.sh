#!/usr/bin/env bash
# Whole-process benchmarks of fatimg against mtools and dd, each set of commands timed
# side by side by hyperfine in one run (so the ratios share the machine's load), on
# images made by mkfs.fat. The figures and what they mean are in bench/README.md.
#
#   bench/fatimg-bench.sh [--old FATIMG] [--songs N] [--runs N] WORKDIR [PART...]
#
# PART: tree (copy the song tree: put -r, or the mkdir/put loop where put -r is missing,
# against mcopy -s and dd), ls (ls -R and -lR against mdir -/ on that tree), full (a
# 100 KB put on a 95 % full FAT32 image against the same on an empty one), cat (cat into
# sha256sum and into cat against dd, 64 and 256 MiB). Default: all four. --old runs
# another fatimg (an older build) beside this one in every part. WORKDIR holds the
# images (about 5 GB for the full set; sparse where they can be).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fatimg=$root/build/bin/fatimg
old=""
songs=650
runs=10
while [ $# -gt 0 ]; do
    case $1 in
    --old) old=$2; shift 2 ;;
    --songs) songs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -*) echo "usage: bench/fatimg-bench.sh [--old FATIMG] [--songs N] [--runs N] WORKDIR [PART...]" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: bench/fatimg-bench.sh [--old FATIMG] [--songs N] [--runs N] WORKDIR [PART...]" >&2; exit 2; }
work=$1
shift
parts=${*:-tree ls full cat}
for t in hyperfine mkfs.fat mcopy mdir; do
    command -v $t >/dev/null || { echo "fatimg-bench: $t is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$fatimg" ] || { echo "fatimg-bench: $fatimg: build it first (make)" >&2; exit 1; }
mkdir -p "$work"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
hf() { hyperfine -N --style basic "$@" 2>&1 | grep -v -e '^ *Range' -e 'Warning'; }
hfs() { hyperfine --style basic "$@" 2>&1 | grep -v -e '^ *Range' -e 'Warning'; }

tree=$work/tree
if [ ! -d "$tree" ]; then
    bench/song-tree.sh "$tree" "$songs"
fi
# A fresh 2 GiB FAT32 image with 4 KiB clusters, as a card is formatted.
fresh() { rm -f "$1"; truncate -s 2G "$1"; mkfs.fat -F 32 -s 8 "$1" >/dev/null; }
tree_img=$work/tree.img
if [ ! -f "$tree_img" ]; then
    fresh "$tree_img"
    mcopy -s -i "$tree_img" "$tree/rb3" ::
fi

has_put_r() { "$fatimg" --help 2>&1 | grep -q -e 'put -r' -e 'put \[-r\]'; }

for part in $parts; do
    case $part in
    tree)
        echo "== the song tree onto a fresh 2 GiB FAT32 image"
        # The floor: the same bytes, concatenated beforehand, written by dd.
        cat_file=$work/tree.cat
        [ -f "$cat_file" ] || find "$tree" -type f -print0 | sort -z | xargs -0 cat > "$cat_file"
        # One fatimg process per folder and per file, parents first.
        write_loop() {
            echo "set -e"
            (cd "$tree" && find rb3 -type d | sort | sed "s|.*|'$1' '$work/t.img' mkdir '/&'|")
            (cd "$tree" && find rb3 -type f | sort |
                sed "s|.*|'$1' '$work/t.img' put '$tree/&' '/&'|")
        }
        loop=$work/put-loop.sh
        write_loop "$fatimg" > "$loop"
        cmds=(-n "mcopy -s" "mcopy -s -i $work/t.img $tree/rb3 ::")
        if has_put_r; then
            cmds+=(-n "fatimg put -r" "$fatimg $work/t.img put -r $tree/rb3 /rb3")
        else
            echo "(fatimg has no put -r yet: the mkdir/put loop stands in)"
        fi
        cmds+=(-n "fatimg mkdir/put loop" "bash $loop")
        if [ -n "$old" ]; then
            write_loop "$old" > "$work/put-loop-old.sh"
            cmds+=(-n "old fatimg mkdir/put loop" "bash $work/put-loop-old.sh")
        fi
        cmds+=(-n "dd of the bytes" "dd if=$cat_file of=$work/t.img bs=1M status=none")
        hfs --runs 5 --prepare "rm -f $work/t.img; truncate -s 2G $work/t.img; mkfs.fat -F 32 -s 8 $work/t.img >/dev/null" \
            "${cmds[@]}"
        ;;
    ls)
        echo "== listing the song tree ($(find "$tree" -type f | wc -l) files)"
        cmds=(-n "fatimg ls -R" "$fatimg $tree_img ls -R /"
              -n "fatimg ls -lR" "$fatimg $tree_img ls -lR /"
              -n "mdir -/" "mdir -/ -i $tree_img ::/")
        [ -n "$old" ] && cmds+=(-n "old fatimg ls -R" "$old $tree_img ls -R /"
                                -n "old fatimg ls -lR" "$old $tree_img ls -lR /")
        hf --warmup 2 --runs "$runs" --output=null "${cmds[@]}"
        ;;
    full)
        echo "== a 100 KB put: 95 % full FAT32 image against an empty one"
        full=$work/full.img
        empty=$work/empty.img
        small=$work/100k.bin
        head -c 100000 /dev/urandom > "$small"
        if [ ! -f "$full" ]; then
            fresh "$full"
            clusters=$("$fatimg" "$full" df | sed -n 's/^clusters: //p')
            free=$("$fatimg" "$full" df | sed -n 's/^free clusters: //p')
            # Used: 95 % of the clusters, in one file written by fatimg (whose unmount
            # stores where it allocated last, as any system's does).
            fill=$(( (clusters * 95 / 100 - (clusters - free)) * 4096 ))
            rm -f "$work/filler"; truncate -s "$fill" "$work/filler"
            "$fatimg" "$full" put "$work/filler" /filler
            rm -f "$work/filler"
        fi
        fresh "$empty"
        "$fatimg" "$full" df
        cmds=(-n "put, 95 % full" "$fatimg $full put $small /x.bin"
              -n "put, empty" "$fatimg $empty put $small /x.bin")
        [ -n "$old" ] && cmds+=(-n "old put, 95 % full" "$old $full put $small /x.bin"
                                -n "old put, empty" "$old $empty put $small /x.bin")
        hfs --warmup 2 --runs "$runs" \
            --prepare "$fatimg $full rm /x.bin 2>/dev/null; $fatimg $empty rm /x.bin 2>/dev/null; true" \
            "${cmds[@]}"
        for f in "$fatimg" $old; do
            "$fatimg" "$full" rm /x.bin 2>/dev/null || true
            strace -e trace=pread64 -o "$work/put.trace" "$f" "$full" put "$small" /x.bin
            echo "$f: device reads (pread64) of one put on the full image: $(grep -c pread64 "$work/put.trace")"
        done
        ;;
    cat)
        for mib in 64 256; do
            echo "== cat of a $mib MiB file into a pipe"
            img=$work/cat$mib.img
            big=$work/big$mib.bin
            if [ ! -f "$img" ]; then
                head -c $((mib << 20)) /dev/urandom > "$big"
                rm -f "$img"; truncate -s $((5 * mib))M "$img"
                mkfs.fat -F 32 -s 8 "$img" >/dev/null
                mcopy -i "$img" "$big" ::/big.bin
            fi
            # Where the file's bytes lie: the data area's start, from the boot sector,
            # and the first cluster (the copy on a fresh volume is one run).
            le() { od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }
            bps=$(le "$img" 11 2); spc=$(le "$img" 13 1); reserved=$(le "$img" 14 2)
            fats=$(le "$img" 16 1); spf=$(le "$img" 36 4)
            first=$("$fatimg" "$img" stat /big.bin | sed -n 's/^first cluster: //p')
            offset=$(( (reserved + fats * spf + (first - 2) * spc) * bps ))
            dd="dd if=$img bs=256K skip=$offset count=$((mib << 20)) iflag=skip_bytes,count_bytes status=none"
            [ "$($dd | sha256sum)" = "$("$fatimg" "$img" cat /big.bin | sha256sum)" ] ||
                { echo "fatimg-bench: dd does not read the file's bytes" >&2; exit 1; }
            cmds=(-n "fatimg cat | sha256sum" "$fatimg $img cat /big.bin | sha256sum"
                  -n "dd | sha256sum" "$dd | sha256sum"
                  -n "fatimg cat | cat" "$fatimg $img cat /big.bin | cat >/dev/null"
                  -n "dd | cat" "$dd | cat >/dev/null")
            [ -n "$old" ] && cmds+=(-n "old cat | sha256sum" "$old $img cat /big.bin | sha256sum"
                                    -n "old cat | cat" "$old $img cat /big.bin | cat >/dev/null")
            hfs --warmup 2 --runs "$runs" --output=null "${cmds[@]}"
        done
        ;;
    *)
        echo "fatimg-bench: unknown part $part" >&2
        exit 2
        ;;
    esac
done
