#!/bin/bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them for a given time.
# Usage: fuzz/run.sh [build-dir [seconds-per-target [target ...]]]
#   (make fuzz FUZZ_SECONDS=N runs them all for N seconds each)
# Each target starts from its seeds in fuzz/corpus/NAME (which hold the
# inputs of every crash found so far, so they are re-checked first) and
# keeps what it learns in BUILD/corpus/NAME. A crash, a leak, a hang (one
# input running longer than FUZZ_TIMEOUT seconds) or a failed check stops
# that target, leaves its input in BUILD/artifacts/NAME/ and makes the whole
# run fail once every target has had its turn. The CPU time of each target
# (children included) is printed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
shift 2 2>/dev/null || shift $#
TIMEOUT=${FUZZ_TIMEOUT:-10}
JOBS=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DDBFORGE_FUZZ=ON >/dev/null || exit 1
cmake --build "$BUILD" -j "$JOBS" >/dev/null || { cmake --build "$BUILD" 2>&1 | tail -30; exit 1; }

if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=""
summary=""
for name in $targets; do
    program="$BUILD/${name}_fuzz"
    work="$BUILD/corpus/$name"
    artifacts="$BUILD/artifacts/$name"
    log="$BUILD/logs/$name.log"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")" "fuzz/corpus/$name"
    start=$(date +%s)
    # CPU time of the target and its children, from the shell's own count.
    before=$(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat)
    "$program" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$work" "fuzz/corpus/$name" >"$log" 2>&1 &
    wait $!
    status=$?
    after=$(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat)
    ticks=$(getconf CLK_TCK)
    cpu=$(awk -v t=$((after - before)) -v h="$ticks" 'BEGIN {printf "%.1f", t / h}')
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    line=$(printf '%-12s %7s s CPU %9s runs  %3d s wall' "$name" "$cpu" "${runs:-?}" $(( $(date +%s) - start )))
    if [ $status -ne 0 ]; then
        line="$line  FAILED (status $status, log $log)"
        failed="$failed $name"
        grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -8
    fi
    echo "$line"
    summary="$summary$line"$'\n'
done
echo
echo "Fuzzing, $SECONDS_EACH s per target:"
printf '%s' "$summary"
total=$(printf '%s\n' $targets | wc -l)
bad=$(printf '%s\n' $failed | grep -c . || true)
if [ -n "$failed" ]; then
    echo "Failed:$failed (inputs in $BUILD/artifacts/)"
fi
echo "fuzz: $((total - bad)) passed, $bad failed"
[ -z "$failed" ]
