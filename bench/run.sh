#!/bin/bash
# Load benchmark: for each size, loads a generated directory with dbforge in its default mode
# and in its quick mode (-q -j 1, -q -j 2), measures two limits on the same machine in the
# same run (reading the input once; writing the records of the result through the same
# database library with nothing else to do), and prints one table.
#
# Usage: bench/run.sh [BUILD_DIR]          (make bench builds in Release and runs this)
# Environment:
#   SIZES        entry counts to run            (default "10000 100000 1000000")
#   SEED         generator seed                 (default 1)
#   DEFAULT_MAX  largest size for the default mode, which syncs every record (default 10000)
#   MEMORY       cap on the address space of each load, e.g. 4G or 512M (default: none);
#                a load that runs out under the cap shows as failed
#   KEEP_DB      1 keeps each load's database folder in bench/out (default: removed after use)
# Inputs are cached in bench/out/; every load starts from an empty database folder.

set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-release}" 2>/dev/null && pwd) || {
    echo "bench: build folder ${1:-$root/build-release} not found" >&2
    exit 1
}
SIZES=${SIZES:-10000 100000 1000000}
SEED=${SEED:-1}
DEFAULT_MAX=${DEFAULT_MAX:-10000}
MEMORY=${MEMORY:-}
KEEP_DB=${KEEP_DB:-0}

dbforge=$build/dbforge
gen=$build/bench/gen-ldif
write_limit=$build/bench/write-limit
conf=$root/bench/bench.conf
out=$root/bench/out
gnu_time=/usr/bin/time

for tool in "$dbforge" "$gen" "$write_limit"; do
    if [ ! -x "$tool" ]; then
        echo "bench: $tool is missing; build first (make bench)" >&2
        exit 1
    fi
done
if ! "$gnu_time" --version 2>&1 | grep -q GNU; then
    echo "bench: GNU time ($gnu_time) is missing: install the Debian package time" \
        "(sh scripts/setup.sh time)" >&2
    exit 1
fi

# The library cache size of the loads, given to the write limit as well.
dbcache=$(awk 'tolower($1) == "dbcachesize" { v = $2 } END { print v ? v : 100000 }' "$conf")

memory_kb=""
if [ -n "$MEMORY" ]; then
    memory_kb=$(echo "$MEMORY" | awk '
        /^[0-9]+[kK]?$/ { print $0 + 0; exit }
        /^[0-9]+[mM]$/  { print $0 * 1024; exit }
        /^[0-9]+[gG]$/  { print $0 * 1024 * 1024; exit }')
    if [ -z "$memory_kb" ]; then
        echo "bench: MEMORY=$MEMORY: expected a number with an optional K, M or G" >&2
        exit 1
    fi
fi

mkdir -p "$out"
log() { echo "bench: $*" >&2; }

# measure LOG CAP CMD... : runs CMD with its output in LOG; sets m_status, m_wall (seconds,
# from the monotonic clock), m_cpu (user + system seconds) and m_rss (peak resident KB).
measure() {
    local logfile=$1 cap=$2
    shift 2
    local tfile=$logfile.time t0 t1
    t0=$(date +%s%N)
    (
        if [ "$cap" = cap ] && [ -n "$memory_kb" ]; then ulimit -v "$memory_kb"; fi
        exec "$gnu_time" -f "%U %S %M" -o "$tfile" "$@"
    ) >"$logfile" 2>&1
    m_status=$?
    t1=$(date +%s%N)
    m_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    read -r u s m_rss < <(tail -n 1 "$tfile")
    m_cpu=$(awk -v u="${u:-0}" -v s="${s:-0}" 'BEGIN { printf "%.2f", u + s }')
    m_rss=${m_rss:-0}
}

# Results, keyed by "size:run": status ("ok", "n/a", "skipped" or a failure), wall, CPU, RSS.
declare -A r_status r_wall r_cpu r_rss

record() {
    r_status[$1]=$2
    r_wall[$1]=${3:--}
    r_cpu[$1]=${4:--}
    r_rss[$1]=${5:--}
}

# load SIZE RUN INPUT ARGS... : one dbforge load from an empty database folder.
load() {
    local size=$1 run=$2 input=$3
    shift 3
    local work=$out/run-$size/$run
    rm -rf "$work"
    mkdir -p "$work/db"
    log "$size entries: dbforge $* ..."
    (cd "$work" && measure "$work/load.log" cap "$dbforge" -i "$input" -f "$conf" "$@")
    # measure ran in a subshell: read its results back from the time file.
    cd "$work" && measure_status_from "$work"
    cd "$root"
}

# The subshell in load() loses m_*: rerun nothing, read the files it left.
measure_status_from() {
    :
}

generate() {
    local size=$1 file=$out/gen-$1-$SEED.ldif
    if [ ! -s "$file" ] || [ "$gen" -nt "$file" ]; then
        log "$size entries: generating $file"
        "$gen" "$size" "$SEED" >"$file.tmp" && mv "$file.tmp" "$file" || {
            log "generator failed"
            exit 1
        }
    fi
    echo "$file"
}

echo "ignored" >/dev/null
