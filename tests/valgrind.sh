#!/bin/sh
# Loads the example directory under valgrind's memcheck, in the default and
# the quick mode: the run must succeed with no invalid access, no use of an
# undefined value and no definite leak. Memory the program keeps until it
# ends (configuration records, buffers) shows as still reachable and is
# allowed. Reports from inside the btree library are suppressed
# (tests/valgrind.supp).
# Usage: tests/valgrind.sh [build-directory]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build=$src/$build ;; esac
# Every store is synced: an in-memory file system keeps the run short.
base=${TMPDIR:-/tmp}
[ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/dbforge-valgrind.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp examples/rosterd.conf examples/directory.ldif "$work"
status=0
for mode in default quick; do
    flag=""
    [ "$mode" = quick ] && flag="-q"
    rm -rf "$work/db"
    mkdir "$work/db"
    if (cd "$work" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --errors-for-leak-kinds=definite --show-leak-kinds=definite \
            --suppressions="$src/tests/valgrind.supp" --num-callers=30 \
            "$build/dbforge" -i directory.ldif -f rosterd.conf $flag \
            >"$work/out" 2>"$work/valgrind-$mode.log"); then
        echo "valgrind $mode mode: $(grep 'ERROR SUMMARY' "$work/valgrind-$mode.log" | sed 's/^==[0-9]*== //')"
        grep -E 'definitely lost|still reachable' "$work/valgrind-$mode.log" | sed 's/^==[0-9]*== /  /'
    else
        rc=$?
        echo "valgrind $mode mode FAILED (status $rc):"
        grep -v '^==[0-9]*== *$' "$work/valgrind-$mode.log" | tail -60
        status=1
    fi
done
exit $status
