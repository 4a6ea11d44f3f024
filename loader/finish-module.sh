#!/bin/sh
# Marks a linked module file with the embedded-ABI header flag (e_flags = 0x80000000),
# which the loader requires and ld -r does not set.
set -e
[ -f "$1" ] || { echo "finish-module: $1: no such file" >&2; exit 1; }
printf '\200\000\000\000' | dd of="$1" bs=1 seek=36 count=4 conv=notrunc status=none
