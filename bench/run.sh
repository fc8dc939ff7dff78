#!/bin/bash
# Load benchmark: for each size, loads a generated directory with dbforge in its default mode
# and in its quick mode (-q -j 1, -q -j 2, and at the largest size -q -j 2 under a 64M list
# budget, -q -j 4 of the plain input, of its gzip and of its zstd compression, and -q -j 8, also
# under a 256M budget), measures limits on the same machine in the same run (reading the input
# once; writing the records of the result through the same database library with nothing else to
# do, all files and id2entry.dbb alone, whose writing starts only once the input is read: read
# limit plus that is the critical path), the time of dbforge-inspect check --schema on the same
# input and, at the largest size, that of dbforge-index -j 4 rebuilding four index files of the
# quick -j 4 load, and prints one table, with the speed-up of -q -j 4 and -j 8 over -q -j 1. The
# speed of a shared machine drifts, so every measurement of a
# size is run REPEAT times, interleaved, and the table shows the median run. All loads of a
# size must leave the same result; a line below the table says whether they did.
#
# At the largest size -q -j 8 also runs under DBFORGE_MEMORY=256M, and a line below the table
# says whether its peak stayed within the budget plus 128 MiB.
#
# Usage: bench/run.sh [BUILD_DIR]          (make bench builds in Release and runs this)
# Environment:
#   SIZES        entry counts to run            (default "10000 100000 1000000")
#   SEED         generator seed                 (default 1)
#   REPEAT       runs of every measurement of a size (default 3; the default mode runs once)
#   DEFAULT_MAX  largest size for the default mode, which syncs every record (default 10000)
#   MEMORY       cap on the address space of each load, e.g. 4G or 512M (default: none);
#                a load that runs out under the cap shows as failed
#   KEEP_DB      1 keeps each load's database folder in bench/out (default: removed after use)
# Inputs (and their compressions, made with the gzip and zstd tools) are cached in bench/out/; every load starts from an empty database folder. Logs of
# every run stay in bench/out/run-SIZE/N/ (N counts the repetitions; for a load RUN/load.log
# holds its standard error, RUN/load.out its standard output), the table in
# bench/out/results.txt.

set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-release}" 2>/dev/null && pwd) || {
    echo "bench: build folder ${1:-$root/build-release} not found" >&2
    exit 1
}
SIZES=${SIZES:-10000 100000 1000000}
SEED=${SEED:-1}
REPEAT=${REPEAT:-3}
DEFAULT_MAX=${DEFAULT_MAX:-10000}
MEMORY=${MEMORY:-}
KEEP_DB=${KEEP_DB:-0}

dbforge=$build/dbforge
dump=$build/dbforge-dump
inspect=$build/dbforge-inspect
index=$build/dbforge-index
index_types="cn sn mail uid"  # the types dbforge-index rebuilds in its row
gen=$build/bench/gen-ldif
write_limit=$build/bench/write-limit
conf=$root/bench/bench.conf
out=$root/bench/out
gnu_time=/usr/bin/time
budget=64M  # list budget of the extra load at the largest size: small enough to spill
bound=256M  # budget of the load at the largest size whose peak must stay within it + 128 MiB
bound_slack_mib=128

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
largest=0
for size in $SIZES; do
    case $size in
    '' | *[!0-9]*) log "SIZES: $size is not a number of entries"; exit 1 ;;
    esac
    [ "$size" -gt "$largest" ] && largest=$size
done
case $REPEAT in
'' | *[!0-9]* | 0) log "REPEAT: $REPEAT is not a positive number of runs"; exit 1 ;;
esac
# Without the dump the loads are still timed; only the comparison of their results is left out.
if [ ! -x "$dump" ]; then
    log "$dump is missing: the results of the loads are not compared"
    dump=""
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
        log "MEMORY=$MEMORY: expected a number with an optional K, M or G"
        exit 1
    fi
fi

mkdir -p "$out"

# measure DIR OUT ERR CAP CMD... : runs CMD in DIR with its standard output in OUT and its
# standard error in ERR ("-": in OUT as well), under the MEMORY cap when CAP is "cap". Sets
# m_status, m_wall (seconds, from the nanosecond clock), m_cpu (user + system seconds of the
# command and its threads) and m_rss (peak resident KB).
measure() {
    local dir=$1 outfile=$2 errfile=$3 cap=$4
    shift 4
    local tfile=$outfile.time t0 t1 u s
    rm -f "$tfile"
    # What earlier runs left for the disk is written first: it would slow this one down.
    sync
    t0=$(date +%s%N)
    (
        if [ "$errfile" = - ]; then exec 2>&1; else exec 2>"$errfile"; fi
        cd "$dir" || exit 1
        if [ "$cap" = cap ] && [ -n "$memory_kb" ]; then ulimit -v "$memory_kb"; fi
        exec "$gnu_time" -f "%U %S %M" -o "$tfile" "$@"
    ) >"$outfile"
    m_status=$?
    t1=$(date +%s%N)
    m_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    u=0 s=0 m_rss=0
    [ -s "$tfile" ] && read -r u s m_rss < <(tail -n 1 "$tfile")
    m_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
}

# Results, keyed "SIZE:RUN": status (ok, n/a, skipped, or why it failed), and one line
# "WALL CPU KB REP" for each good run of it. A measurement is ok only if every run of it was;
# after a failure it is not run again.
declare -A r_status r_runs
# Digests of the results of the loads, keyed "SIZE:RUN", one line "REP DIGEST" for each run.
declare -A r_digest
# The repetition whose write limits are measured, by size.
declare -A w_done

record() {
    r_status[$1]=$2
}

# add_run KEY REP STATUS [WALL CPU KB] : one run of a measurement.
add_run() {
    local key=$1 rep=$2 st=$3
    if [ "${r_status[$key]:-ok}" = ok ]; then r_status[$key]=$st; fi
    if [ "$st" = ok ]; then r_runs[$key]+="$4 $5 ${6:--} $rep"$'\n'; fi
}

# runnable KEY : whether a measurement is still to be run (not failed, n/a or skipped).
runnable() {
    [ "${r_status[$1]:-ok}" = ok ]
}

# median KEY : sets wall, cpu and rss from the median run by wall time (of an even number of
# runs the faster middle one, so that every figure comes from one real run).
median() {
    local n line
    n=$(printf '%s' "${r_runs[$1]:-}" | grep -c .)
    line=$(printf '%s' "${r_runs[$1]:-}" | LC_ALL=C sort -n -k 1,1 | sed -n "$(((n + 1) / 2))p")
    read -r wall cpu rss _ <<<"$line"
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

# compress TOOL FILE : FILE.EXT, made by TOOL (gzip or zstd, default level) unless it is newer
# than FILE; 1 when the tool is missing or fails.
compress() {
    local tool=$1 file=$2 ext
    case $tool in gzip) ext=gz ;; zstd) ext=zst ;; esac
    command -v "$tool" >/dev/null || return 1
    if [ -s "$file.$ext" ] && [ "$file.$ext" -nt "$file" ]; then
        return 0
    fi
    log "compressing $(basename "$file") with $tool"
    "$tool" -c <"$file" >"$file.$ext.tmp" 2>/dev/null || { rm -f "$file.$ext.tmp"; return 1; }
    mv "$file.$ext.tmp" "$file.$ext"
}

# digest WORK STATUS : one sum of what every mode must leave the same: the dump of every
# database file in name order, NEXTID, and the standard output and exit status of the load.
# Paths are left out of it, as each load has its own folder.
digest() {
    local work=$1 status=$2
    {
        (
            cd "$work/db" 2>/dev/null || exit 0
            for f in *.dbb; do [ -e "$f" ] && echo "$f"; done | LC_ALL=C sort | while read -r f; do
                echo "== $f"
                "$dump" "$f" 2>&1 || echo "== dump status $?"
            done
        )
        echo "== NEXTID"
        cat "$work/db/NEXTID" 2>/dev/null || echo "(none)"
        echo "== standard output"
        cat "$work/load.out"
        echo "== exit status $status"
    } | md5sum | cut -d ' ' -f 1
}

# load SIZE REP RUN INPUT [NAME=VALUE] ARGS... : one dbforge load from an empty database folder,
# with NAME=VALUE in its environment if given; a successful load leaves its files in
# $out/run-SIZE/REP/RUN/db.
load() {
    local size=$1 rep=$2 run=$3 input=$4
    shift 4
    local key=$size:$run work=$out/run-$size/$rep/$run setting=""
    case ${1:-} in
    *=*) setting=$1; shift ;;
    esac
    rm -rf "$work"
    mkdir -p "$work/db"
    log "$size entries, run $rep of $REPEAT: ${setting:+$setting }dbforge ${*:-(default mode)} ..."
    measure "$work" "$work/load.out" "$work/load.log" cap env ${setting:+"$setting"} \
        "$dbforge" -i "$input" -f "$conf" "$@"
    if [ "$m_status" -ne 0 ] && grep -q '^usage:' "$work/load.log"; then
        add_run "$key" "$rep" "n/a"  # this dbforge does not know the options yet
        rm -rf "$work/db"
        return 1
    fi
    if [ -n "$dump" ]; then
        r_digest[$key]+="$rep $(digest "$work" "$m_status")"$'\n'
    fi
    if [ "$m_status" -ne 0 ]; then
        add_run "$key" "$rep" "failed (status $m_status, see ${work#"$root"/}/load.log)"
        rm -rf "$work/db"
        return 1
    fi
    # A load that ends well but stores the wrong number of entries is not a result.
    local next
    next=$(head -n 1 "$work/db/NEXTID" 2>/dev/null)
    if [ "$next" != $((size + 1)) ]; then
        add_run "$key" "$rep" "failed (NEXTID ${next:-missing}, expected $((size + 1)))"
        return 1
    fi
    add_run "$key" "$rep" ok "$m_wall" "$m_cpu" "$m_rss"
    return 0
}

# write_limit_from SIZE REP RUN : measures the write limits on the files of that load (all of
# them, and id2entry.dbb alone), once in each repetition.
write_limit_from() {
    local size=$1 rep=$2 run=$3
    [ "${w_done[$size]:-0}" = "$rep" ] && return 0
    w_done[$size]=$rep
    local work=$out/run-$size/$rep/$run
    write_limit_of "$size" "$rep" "$work" write db
    # The entry store alone, from a folder that holds only (a link to) it.
    rm -rf "$work/db-entries"
    mkdir -p "$work/db-entries"
    ln "$work/db/id2entry.dbb" "$work/db-entries/" 2>/dev/null ||
        cp "$work/db/id2entry.dbb" "$work/db-entries/"
    write_limit_of "$size" "$rep" "$work" write-entries db-entries
    rm -rf "$work/db-entries"
}

# write_limit_of SIZE REP WORK RUN DB : one write limit, on the files of WORK/DB.
write_limit_of() {
    local size=$1 rep=$2 work=$3 run=$4 db=$5 key=$1:$4
    runnable "$key" || return 0
    log "$size entries, run $rep of $REPEAT: $(label "$run") on the files of ${work##*/} ..."
    measure "$work" "$work/$run.log" - nocap "$write_limit" -c "$dbcache" "$db" write-scratch
    local line
    line=$(grep '^write-limit:' "$work/$run.log" | tail -n 1)
    rm -rf "$work/write-scratch"
    if [ "$m_status" -ne 0 ] || [ -z "$line" ]; then
        add_run "$key" "$rep" "failed (see ${work#"$root"/}/$run.log)"
        return 1
    fi
    local wall cpu
    wall=$(echo "$line" | sed -n 's/.* wall=\([0-9.]*\).*/\1/p')
    cpu=$(echo "$line" | sed -n 's/.* cpu=\([0-9.]*\).*/\1/p')
    # Its peak memory holds every record at once by design: not comparable, not shown.
    add_run "$key" "$rep" ok "$(awk -v w="$wall" 'BEGIN { printf "%.3f", w }')" \
        "$(awk -v c="$cpu" 'BEGIN { printf "%.2f", c }')" "-"
}

# index_from SIZE REP RUN : dbforge-index -j 4 of $index_types over the database that load
# left, measured; the rebuilt files must leave the load's digest as it was.
index_from() {
    local size=$1 rep=$2 run=$3 key=$1:index
    runnable "$key" || return 0
    if [ ! -x "$index" ]; then
        record "$key" "n/a"
        return 0
    fi
    local work=$out/run-$size/$rep/$run before
    before=$(printf '%s' "${r_digest[$size:$run]:-}" | awk -v r="$rep" '$1 == r { d = $2 } END { print d }')
    log "$size entries, run $rep of $REPEAT: dbforge-index -j 4 $index_types on the files of $run ..."
    # shellcheck disable=SC2086
    measure "$work" "$work/index.out" "$work/index.log" cap "$index" -f "$conf" -j 4 $index_types
    if [ "$m_status" -ne 0 ]; then
        add_run "$key" "$rep" "failed (status $m_status, see ${work#"$root"/}/index.log)"
        return 1
    fi
    if [ -n "$dump" ] && [ -n "$before" ] && [ "$(digest "$work" 0)" != "$before" ]; then
        add_run "$key" "$rep" "failed (its files differ from the load's)"
        return 1
    fi
    add_run "$key" "$rep" ok "$m_wall" "$m_cpu" "$m_rss"
}

drop_db() {
    [ "$KEEP_DB" = 1 ] || rm -rf "$out/run-$1/$2/$3/db"
}

# load_run SIZE REP RUN INPUT [NAME=VALUE] ARGS... : one load of a repetition, unless an earlier
# one failed; the write limit uses the files of the first good load, quick mode first.
load_run() {
    local size=$1 rep=$2 run=$3
    runnable "$size:$run" || return 0
    if load "$@"; then
        write_limit_from "$size" "$rep" "$run"
        [ "$run" = quick-j4 ] && index_from "$size" "$rep" "$run"
    fi
    drop_db "$size" "$rep" "$run"
}

# label RUN : the name of a run in the table and the log.
label() {
    case $1 in
    default) echo "default" ;;
    quick-j1) echo "quick -j 1" ;;
    quick-j2) echo "quick -j 2" ;;
    quick-j2-budget) echo "quick -j 2 $budget" ;;
    quick-j4) echo "quick -j 4" ;;
    quick-j4-gzip) echo "quick -j 4 gzip" ;;
    quick-j4-zstd) echo "quick -j 4 zstd" ;;
    quick-j8-bound) echo "quick -j 8 $bound" ;;
    quick-j8) echo "quick -j 8" ;;
    read) echo "read limit (cat)" ;;
    write) echo "write limit" ;;
    write-entries) echo "write id2entry" ;;
    critical) echo "critical path" ;;
    check) echo "check --schema" ;;
    index) echo "index -j 4" ;;
    esac
}

# median_wall KEY : the wall time of a measurement's median run, or "-" when it is not ok.
median_wall() {
    if [ "${r_status[$1]:-}" = ok ]; then
        median "$1" && echo "$wall"
    else
        echo -
    fi
}

# The runs of a size in table order; the budget run only at the largest size.
runs_of() {
    if [ "$1" = "$largest" ]; then
        echo "default quick-j1 quick-j2 quick-j2-budget quick-j4 quick-j4-gzip quick-j4-zstd" \
            "quick-j8 quick-j8-bound read write write-entries critical check index"
    else
        echo "default quick-j1 quick-j2 read write write-entries critical check"
    fi
}

for size in $SIZES; do
    input=$out/gen-$size-$SEED.ldif
    generate "$size" "$input"
    rm -rf "$out/run-$size"  # logs of an earlier benchmark, in another layout maybe

    # A first read puts the file in the page cache, as it is for the loads.
    cat "$input" >/dev/null
    [ "$size" -le "$DEFAULT_MAX" ] || record "$size:default" "skipped"
    if [ "$size" = "$largest" ]; then
        compress gzip "$input" || record "$size:quick-j4-gzip" "n/a (no gzip)"
        compress zstd "$input" || record "$size:quick-j4-zstd" "n/a (no zstd)"
    fi

    # Each repetition runs the whole set once, so that a drift of the machine's speed falls on
    # every measurement alike.
    rep=1
    while [ "$rep" -le "$REPEAT" ]; do
        dir=$out/run-$size/$rep
        mkdir -p "$dir"
        if runnable "$size:read"; then
            measure "$dir" "$dir/read.log" - nocap sh -c 'cat "$1" >/dev/null' sh "$input"
            if [ "$m_status" -eq 0 ]; then
                add_run "$size:read" "$rep" ok "$m_wall" "$m_cpu" "$m_rss"
            else
                add_run "$size:read" "$rep" "failed"
            fi
        fi
        if [ ! -x "$inspect" ]; then
            record "$size:check" "n/a"
        elif runnable "$size:check"; then
            # the generated input is clean to the check: status 0
            measure "$dir" "$dir/check.log" - nocap "$inspect" -f "$conf" check --schema "$input"
            if [ "$m_status" -eq 0 ]; then
                add_run "$size:check" "$rep" ok "$m_wall" "$m_cpu" "$m_rss"
            else
                add_run "$size:check" "$rep" "failed (status $m_status, see ${dir#"$root"/}/check.log)"
            fi
        fi
        load_run "$size" "$rep" quick-j1 "$input" -q -j 1
        load_run "$size" "$rep" quick-j2 "$input" -q -j 2
        if [ "$size" = "$largest" ]; then
            load_run "$size" "$rep" quick-j2-budget "$input" DBFORGE_MEMORY=$budget -q -j 2
            load_run "$size" "$rep" quick-j4 "$input" -q -j 4
            load_run "$size" "$rep" quick-j4-gzip "$input.gz" -q -j 4
            load_run "$size" "$rep" quick-j4-zstd "$input.zst" -q -j 4
            load_run "$size" "$rep" quick-j8-bound "$input" DBFORGE_MEMORY=$bound -q -j 8
            load_run "$size" "$rep" quick-j8 "$input" -q -j 8
        fi
        # The default mode takes minutes: once.
        [ "$rep" -eq 1 ] && load_run "$size" "$rep" default "$input"
        rep=$((rep + 1))
    done
done

# ratio A B [C] : A / (B + C), or "-" when a term is missing or the divisor is 0.
ratio() {
    awk -v a="$1" -v b="$2" -v c="${3:-0}" 'BEGIN {
        if (a == "-" || b == "-" || c == "-" || b + c <= 0) { print "-"; exit }
        printf "%.2f", a / (b + c) }'
}

# compare SIZE : whether the loads of a size left the same result, every repetition of each.
# Loads that differ are shown in groups of equal results, a load split over groups with the
# repetitions in each.
compare() {
    local size=$1 run line
    if [ -z "$dump" ]; then
        echo "not compared (no dbforge-dump in ${build#"$root"/})"
        return
    fi
    for run in quick-j1 quick-j2 quick-j2-budget quick-j4 quick-j4-gzip quick-j4-zstd quick-j8 quick-j8-bound \
        default; do
        printf '%s' "${r_digest[$size:$run]:-}" | while read -r line; do
            printf '%s\t%s\n' "$(label "$run")" "$line"
        done
    done | awk -F '\t' '
        {
            split($2, f, " "); d = f[2]
            if (!(d in gi)) { gi[d] = ++ng; gd[ng] = d }
            if (!($1 in seen)) { seen[$1] = 1; order[++nr] = $1 }
            k = $1 SUBSEP d
            if (!(k in reps)) { nd[$1]++; reps[k] = f[1] } else reps[k] = reps[k] ", " f[1]
            count[k]++
        }
        END {
            if (nr == 0) { print "not compared (no load ran)"; exit }
            for (g = 1; g <= ng; g++) {
                s = ""
                for (i = 1; i <= nr; i++) {
                    k = order[i] SUBSEP gd[g]
                    if (!(k in reps)) continue
                    name = order[i]
                    if (nd[order[i]] > 1) name = name " (run" (count[k] > 1 ? "s " : " ") reps[k] ")"
                    s = s (s == "" ? "" : ", ") name
                }
                text[g] = s
            }
            if (ng == 1) { print text[1] (nr > 1 ? " identical" : " only, nothing to compare"); exit }
            s = "differ: " text[1]
            for (g = 2; g <= ng; g++) s = s " | " text[g]
            print s
        }'
}

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem_gib=$(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo)
if [ "$REPEAT" -eq 1 ]; then
    repeat_note="REPEAT 1 (one run of each)"
else
    repeat_note="REPEAT $REPEAT (median of $REPEAT interleaved runs)"
fi
results=$out/results.txt
{
    echo "dbforge load benchmark, $(date '+%Y-%m-%d %H:%M'), ${cpu_model:-unknown CPU}," \
        "$(nproc) CPUs, $mem_gib GiB RAM"
    echo "seed $SEED, dbcachesize $dbcache, $repeat_note${MEMORY:+, loads capped at $MEMORY}"
    echo
    fmt="%9s  %-16s %10s %10s %10s %12s %11s %11s %11s\n"
    printf "$fmt" entries run "wall s" "CPU s" "peak MiB" "entries/s" "/(read+wr)" "/write" \
        "/critical"
    for size in $SIZES; do
        # The critical path: the median read limit plus the median write limit of id2entry.dbb.
        rw=- ew=-
        if [ "${r_status[$size:read]:-}" = ok ]; then
            rw=$(median "$size:read" && echo "$wall")
        fi
        if [ "${r_status[$size:write-entries]:-}" = ok ]; then
            ew=$(median "$size:write-entries" && echo "$wall")
        fi
        crit=-
        if [ "$rw" != - ] && [ "$ew" != - ]; then
            crit=$(awk -v a="$rw" -v b="$ew" 'BEGIN { printf "%.3f", a + b }')
        fi
        for run in $(runs_of "$size"); do
            key=$size:$run
            if [ "$run" = critical ]; then
                printf "$fmt" "$size" "$(label "$run")" "$crit" - - - - - -
                continue
            fi
            st=${r_status[$key]:-n/a}
            if [ "$st" != ok ]; then
                printf "%9s  %-16s %10s\n" "$size" "$(label "$run")" "$st"
                continue
            fi
            median "$key"
            mib=$( [ "$rss" = - ] && echo - || awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
            eps=$(awk -v n="$size" -v w="$wall" 'BEGIN { if (w > 0) printf "%.0f", n / w; else print "-" }')
            r1=- r2=- r3=-
            case $run in
            default | quick-*)
                rw=- ww=-
                if [ "${r_status[$size:read]:-}" = ok ]; then
                    rw=$(median "$size:read" && echo "$wall")
                fi
                if [ "${r_status[$size:write]:-}" = ok ]; then
                    ww=$(median "$size:write" && echo "$wall")
                fi
                r1=$(ratio "$wall" "$rw" "$ww")
                r2=$(ratio "$wall" "$ww")
                r3=$(ratio "$wall" "$crit")
                ;;
            esac
            printf "$fmt" "$size" "$(label "$run")" "$wall" "$cpu" "$mib" "$eps" "$r1" "$r2" "$r3"
        done
    done
    echo
    for size in $SIZES; do
        printf "%9s  results: %s\n" "$size" "$(compare "$size")"
    done
    plain=$(median_wall "$largest:quick-j4")
    gz=$(median_wall "$largest:quick-j4-gzip")
    zst=$(median_wall "$largest:quick-j4-zstd")
    printf "%9s  compressed input, wall time over the plain file's (quick -j 4): gzip %s, zstd %s\n" \
        "$largest" "$(ratio "$gz" "$plain")" "$(ratio "$zst" "$plain")"
    rebuilt=$(median_wall "$largest:index")
    printf "%9s  dbforge-index -j 4 of %s, wall time over the whole quick -j 4 load's: %s\n" \
        "$largest" "$index_types" "$(ratio "$rebuilt" "$plain")"
    peak=- verdict=-
    bound_mib=$(echo "$bound" | awk -v s="$bound_slack_mib" '
        /^[0-9]+[mM]$/ { print $0 + s; exit } /^[0-9]+[gG]$/ { print $0 * 1024 + s; exit }')
    if [ "${r_status[$largest:quick-j8-bound]:-}" = ok ]; then
        # the highest of its runs, not the median: the bound holds for every run
        peak=$(printf '%s' "${r_runs[$largest:quick-j8-bound]}" |
            awk '$3 > m { m = $3 } END { printf "%.1f", m / 1024 }')
        verdict=$(awk -v p="$peak" -v b="$bound_mib" 'BEGIN { print (p <= b ? "within" : "OVER") }')
    fi
    printf "%9s  peak of quick -j 8 under DBFORGE_MEMORY=%s (highest run): %s MiB, %s the bound of %s MiB\n" \
        "$largest" "$bound" "$peak" "$verdict" "$bound_mib"
    one=$(median_wall "$largest:quick-j1")
    eight=$(median_wall "$largest:quick-j8")
    printf "%9s  speed-up over quick -j 1 (its wall time over theirs): -j 4 %s, -j 8 %s\n" \
        "$largest" "$(ratio "$one" "$plain")" "$(ratio "$one" "$eight")"
    echo
    echo "wall s, CPU s, peak MiB: of the median run by wall time (of an even REPEAT, the faster"
    echo "  middle one); entries/s and the ratios use it too."
    echo "quick -j 2 $budget: quick -j 2 with DBFORGE_MEMORY=$budget (lists that outgrow it spill to"
    echo "  temporary files); at the largest size only, repeated like the others."
    echo "quick -j 8 $bound: quick -j 8 with DBFORGE_MEMORY=$bound, whose peak must stay within the"
    echo "  budget plus $bound_slack_mib MiB at any size; at the largest size only."
    echo "quick -j 4 gzip, zstd: quick -j 4 of the input compressed by gzip or zstd (default"
    echo "  level), decoded as it is read; at the largest size only."
    echo "read limit: cat of the input to /dev/null, from the page cache."
    echo "write limit: the records of every output file, sorted by key, written through the same"
    echo "  library into fresh files and synced once (time of the writing only; its memory holds"
    echo "  every record by design and is not shown)."
    echo "write id2entry: the write limit of id2entry.dbb alone, whose writing can only start"
    echo "  once the whole input is read (its keys are the ids little-endian)."
    echo "critical path: read limit + write id2entry, the part no split over threads shortens."
    echo "/(read+wr), /write, /critical: wall time of the load divided by the sum of the read and"
    echo "  write limits, by the write limit alone and by the critical path. n/a: this dbforge"
    echo "  does not accept the options yet."
    echo "check --schema: dbforge-inspect check --schema of the input, which loads nothing."
    echo "index -j 4: dbforge-index -j 4 $index_types over the database of the quick -j 4 load"
    echo "  (its files checked, the four rebuilt and renamed over the load's); the rebuilt files"
    echo "  must leave the load's result as it was. At the largest size only."
    echo "results: the dump of every database file, NEXTID, standard output and exit status of"
    echo "  every load of the size (all repetitions) compared; when they differ, the groups of"
    echo "  equal ones are split by |. KEEP_DB=1 keeps the folders to look into."
} | tee "$results"
