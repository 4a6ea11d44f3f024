#!/usr/bin/env bash
# Coverage-guided fuzzing of every reader of outside data (`make fuzz`): builds the
# libFuzzer targets in build/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# makes their seed corpora with the real tools, runs each target for FUZZ_SECONDS
# (default 60), at most FUZZ_PARALLEL (default 4) side by side, and prints executions,
# coverage and crashes per target. Crash inputs are kept in build/fuzz/crashes/TARGET/;
# the corpus grows in build/fuzz/corpus/TARGET/ from run to run.
#   FUZZ_TARGETS="card module"   run only these targets
# Exit status: 0 when no target found a crash, leak or time-out, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-4}
jobs=${JOBS:-4}
out=build/fuzz

scripts/deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B $out -DKRVN_TARGET=host -DKRVN_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $out --target fuzzers -j "$jobs" >/dev/null

rm -rf $out/seeds
fuzz/seeds.sh $out/seeds $out/fuzzers build/modules build/console/tests/harness/modules \
    >/dev/null 2>&1 || { echo "fuzz: seeds: the seed script failed" >&2; exit 1; }

targets=${FUZZ_TARGETS:-$(cd $out/fuzzers && ls fuzz_* | sed 's/^fuzz_//' | grep -v '^trim$')}

# Inputs longer than a target's readers can ever look at only slow the search down.
max_len() {
    case $1 in
    card) echo 2097152 ;;
    path) echo 1024 ;;
    module) echo 65536 ;;
    *) echo 16384 ;;
    esac
}

# -reload=0: each target's corpus folder is its own; rereading it every second cost the
# card target a tenth of its time.
run_one() {
    local t=$1
    local crashes=$out/crashes/$t
    mkdir -p $out/corpus/$t "$crashes" $out/logs
    local seeds=$out/seeds/$t
    [ -d "$seeds" ] || seeds=
    $out/fuzzers/fuzz_$t -max_total_time="$seconds" -print_final_stats=1 \
        -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 -reload=0 \
        -artifact_prefix="$crashes/" $out/corpus/$t $seeds >$out/logs/$t.log 2>&1 || true
}

start=$(date +%s)
touch $out/.fuzz-start
running=0
for t in $targets; do
    [ -x $out/fuzzers/fuzz_$t ] || { echo "fuzz: $t: no such target" >&2; exit 1; }
    run_one "$t" &
    running=$((running + 1))
    if [ $running -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

failed=0
printf '%-10s %12s %9s %8s %8s %7s %8s\n' target executions exec/s cov features corpus crashes
for t in $targets; do
    log=$out/logs/$t.log
    stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
    execs=$(stat number_of_executed_units)
    rate=$(stat average_exec_per_sec)
    last=$(grep -E '^#[0-9]+' "$log" | grep ' cov: ' | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
    new=$(find $out/crashes/$t -type f -newer $out/.fuzz-start | wc -l)
    printf '%-10s %12s %9s %8s %8s %7s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
        "${ft:-?}" "${corp:-?}" "$new"
    if [ "$new" -gt 0 ] || [ -z "$execs" ]; then
        failed=1
        find $out/crashes/$t -type f -newer $out/.fuzz-start | sed "s/^/fuzz: $t: kept /" >&2
        grep -m1 -E 'ERROR: |runtime error|broken:' "$log" | sed "s/^/fuzz: $t: /" >&2 || true
    fi
done
echo "fuzz: $(($(date +%s) - start)) s, logs in $out/logs"
exit $failed
