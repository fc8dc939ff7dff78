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
# Inputs are cached in bench/out/; every load starts from an empty database folder. Logs of
# every load stay in bench/out/run-SIZE/RUN/, the table in bench/out/results.txt.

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

log() { echo "bench: $*" >&2; }

for tool in "$dbforge" "$gen" "$write_limit"; do
    if [ ! -x "$tool" ]; then
        log "$tool is missing; build first (make bench)"
        exit 1
    fi
done
if ! "$gnu_time" --version 2>&1 | grep -q GNU; then
    log "GNU time ($gnu_time) is missing: install the Debian package time (sh scripts/setup.sh time)"
    exit 1
fi
for size in $SIZES; do
    case $size in
    '' | *[!0-9]*) log "SIZES: $size is not a number of entries"; exit 1 ;;
    esac
done

# The library cache size of the loads, given to the write limit as well.
dbcache=$(awk 'tolower($1) == "dbcachesize" { v = $2 } END { print v ? v : 100000 }' "$conf")

memory_kb=""
if [ -n "$MEMORY" ]; then
    memory_kb=$(echo "$MEMORY" | awk '
        /^[0-9]+[kK]?$/ { print $0 + 0; exit }
        /^[0-9]+[mM]$/  { print $0 * 1024; exit }
        /^[0-9]+[gG]$/  { print $0 * 1024 * 1024; exit }')
    if [ -z "$memory_kb" ]; then
        log "MEMORY=$MEMORY: expected a number with an optional K, M or G"
        exit 1
    fi
fi

mkdir -p "$out"

# measure DIR LOG CAP CMD... : runs CMD in DIR with its output in LOG, under the MEMORY cap
# when CAP is "cap". Sets m_status, m_wall (seconds, from the nanosecond clock), m_cpu (user +
# system seconds of the command and its threads) and m_rss (peak resident KB).
measure() {
    local dir=$1 logfile=$2 cap=$3
    shift 3
    local tfile=$logfile.time t0 t1 u s
    rm -f "$tfile"
    t0=$(date +%s%N)
    (
        cd "$dir" || exit 1
        if [ "$cap" = cap ] && [ -n "$memory_kb" ]; then ulimit -v "$memory_kb"; fi
        exec "$gnu_time" -f "%U %S %M" -o "$tfile" "$@"
    ) >"$logfile" 2>&1
    m_status=$?
    t1=$(date +%s%N)
    m_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    u=0 s=0 m_rss=0
    [ -s "$tfile" ] && read -r u s m_rss < <(tail -n 1 "$tfile")
    m_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
}

# Results, keyed "SIZE:RUN": status (ok, n/a, skipped, or why it failed), wall, CPU, peak KB.
declare -A r_status r_wall r_cpu r_rss

record() {
    r_status[$1]=$2
    r_wall[$1]=${3:--}
    r_cpu[$1]=${4:--}
    r_rss[$1]=${5:--}
}

generate() {
    local size=$1 file=$2
    if [ -s "$file" ] && [ ! "$gen" -nt "$file" ]; then
        return 0
    fi
    log "$size entries: generating $(basename "$file")"
    if ! "$gen" "$size" "$SEED" >"$file.tmp"; then
        rm -f "$file.tmp"
        log "the generator failed"
        exit 1
    fi
    mv "$file.tmp" "$file"
}

# load SIZE RUN INPUT ARGS... : one dbforge load from an empty database folder; a successful
# load leaves its files in $out/run-SIZE/RUN/db.
load() {
    local size=$1 run=$2 input=$3
    shift 3
    local key=$size:$run work=$out/run-$size/$run
    rm -rf "$work"
    mkdir -p "$work/db"
    log "$size entries: dbforge ${*:-(default mode)} ..."
    measure "$work" "$work/load.log" cap "$dbforge" -i "$input" -f "$conf" "$@"
    if [ "$m_status" -ne 0 ]; then
        if grep -q '^usage:' "$work/load.log"; then
            record "$key" "n/a"  # this dbforge does not know the options yet
        else
            record "$key" "failed (status $m_status, see ${work#"$root"/}/load.log)"
        fi
        rm -rf "$work/db"
        return 1
    fi
    # A load that ends well but stores the wrong number of entries is not a result.
    local next
    next=$(head -n 1 "$work/db/NEXTID" 2>/dev/null)
    if [ "$next" != $((size + 1)) ]; then
        record "$key" "failed (NEXTID ${next:-missing}, expected $((size + 1)))"
        return 1
    fi
    record "$key" ok "$m_wall" "$m_cpu" "$m_rss"
    return 0
}

# write_limit_from SIZE RUN : measures the write limit on the files of that load, once a size.
write_limit_from() {
    local size=$1 run=$2 key=$1:write
    [ "${r_status[$key]:-}" = ok ] && return 0
    local work=$out/run-$size/$run
    log "$size entries: write limit on the files of $run ..."
    measure "$work" "$work/write-limit.log" nocap "$write_limit" -c "$dbcache" db write-scratch
    local line
    line=$(grep '^write-limit:' "$work/write-limit.log" | tail -n 1)
    rm -rf "$work/write-scratch"
    if [ "$m_status" -ne 0 ] || [ -z "$line" ]; then
        record "$key" "failed (see ${work#"$root"/}/write-limit.log)"
        return 1
    fi
    local wall cpu
    wall=$(echo "$line" | sed -n 's/.* wall=\([0-9.]*\).*/\1/p')
    cpu=$(echo "$line" | sed -n 's/.* cpu=\([0-9.]*\).*/\1/p')
    # Its peak memory holds every record at once by design: not comparable, not shown.
    record "$key" ok "$(awk -v w="$wall" 'BEGIN { printf "%.3f", w }')" \
        "$(awk -v c="$cpu" 'BEGIN { printf "%.2f", c }')" "-"
}

drop_db() {
    [ "$KEEP_DB" = 1 ] || rm -rf "$out/run-$1/$2/db"
}

runs="default quick-j1 quick-j2 read write"

for size in $SIZES; do
    input=$out/gen-$size-$SEED.ldif
    generate "$size" "$input"

    # Read limit: a first read puts the file in the page cache, as it is for the loads.
    cat "$input" >/dev/null
    mkdir -p "$out/run-$size"
    measure "$out/run-$size" "$out/run-$size/read.log" nocap sh -c 'cat "$1" >/dev/null' sh "$input"
    if [ "$m_status" -eq 0 ]; then
        record "$size:read" ok "$m_wall" "$m_cpu" "$m_rss"
    else
        record "$size:read" "failed"
    fi
    record "$size:write" "n/a"

    # The write limit uses the files of the first good load, quick mode first.
    if load "$size" quick-j1 "$input" -q -j 1; then
        write_limit_from "$size" quick-j1
    fi
    drop_db "$size" quick-j1
    if load "$size" quick-j2 "$input" -q -j 2; then
        write_limit_from "$size" quick-j2
    fi
    drop_db "$size" quick-j2
    if [ "$size" -le "$DEFAULT_MAX" ]; then
        if load "$size" default "$input"; then
            write_limit_from "$size" default
        fi
        drop_db "$size" default
    else
        record "$size:default" "skipped"
    fi
done

# ratio A B [C] : A / (B + C), or "-" when a term is missing or the divisor is 0.
ratio() {
    awk -v a="$1" -v b="$2" -v c="${3:-0}" 'BEGIN {
        if (a == "-" || b == "-" || c == "-" || b + c <= 0) { print "-"; exit }
        printf "%.2f", a / (b + c) }'
}

label() {
    case $1 in
    default) echo "default" ;;
    quick-j1) echo "quick -j 1" ;;
    quick-j2) echo "quick -j 2" ;;
    read) echo "read limit (cat)" ;;
    write) echo "write limit" ;;
    esac
}

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem_gib=$(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo)
results=$out/results.txt
{
    echo "dbforge load benchmark, $(date '+%Y-%m-%d %H:%M'), ${cpu_model:-unknown CPU}," \
        "$(nproc) CPUs, $mem_gib GiB RAM"
    echo "seed $SEED, dbcachesize $dbcache${MEMORY:+, loads capped at $MEMORY}"
    echo
    fmt="%9s  %-16s %10s %10s %10s %12s %11s %11s\n"
    printf "$fmt" entries run "wall s" "CPU s" "peak MiB" "entries/s" "/(read+wr)" "/write"
    for size in $SIZES; do
        for run in $runs; do
            key=$size:$run
            st=${r_status[$key]:-n/a}
            if [ "$st" != ok ]; then
                printf "%9s  %-16s %10s\n" "$size" "$(label "$run")" "$st"
                continue
            fi
            wall=${r_wall[$key]} cpu=${r_cpu[$key]} rss=${r_rss[$key]}
            mib=$( [ "$rss" = - ] && echo - || awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
            eps=$(awk -v n="$size" -v w="$wall" 'BEGIN { if (w > 0) printf "%.0f", n / w; else print "-" }')
            r1=- r2=-
            case $run in
            default | quick-*)
                rw=${r_wall[$size:read]:--} ww=${r_wall[$size:write]:--}
                [ "${r_status[$size:read]:-}" = ok ] || rw=-
                [ "${r_status[$size:write]:-}" = ok ] || ww=-
                r1=$(ratio "$wall" "$rw" "$ww")
                r2=$(ratio "$wall" "$ww")
                ;;
            esac
            printf "$fmt" "$size" "$(label "$run")" "$wall" "$cpu" "$mib" "$eps" "$r1" "$r2"
        done
    done
    echo
    echo "read limit: cat of the input to /dev/null, from the page cache."
    echo "write limit: the records of every output file, sorted by key, written through the same"
    echo "  library into fresh files and synced once (time of the writing only; its memory holds"
    echo "  every record by design and is not shown)."
    echo "/(read+wr), /write: wall time of the load divided by the sum of the two limits, and by"
    echo "  the write limit alone. n/a: this dbforge does not accept the options yet."
} | tee "$results"
