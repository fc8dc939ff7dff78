#!/bin/sh
# Checks the Debian package that `make deb` made: its control fields, that it
# holds the four programs and their manual pages, and that the programs
# unpacked from it, outside the build tree, load the example directory, verify
# it and list its files.
# Usage: scripts/check_deb.sh [build-directory]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-deb}
fail() { echo "check_deb: $*" >&2; exit 1; }

set -- "$build"/dbforge_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one dbforge_*.deb in $build, found: $*"
deb=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/dbforge-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

[ "$(dpkg-deb -f "$deb" Package)" = dbforge ] || fail "package name is not dbforge"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "no version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -Eq '(^|, *)libdb5\.3( |,|$)' || fail "no dependency on libdb5.3"

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/list"
for f in bin/dbforge bin/dbforge-inspect bin/dbforge-dump bin/dbforge-index \
         share/man/man1/dbforge.1 share/man/man1/dbforge-inspect.1 share/man/man1/dbforge-dump.1 \
         share/man/man1/dbforge-index.1; do
    grep -qx "\./usr/$f" "$work/list" || fail "$deb lacks /usr/$f"
done

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin
# A copy of the example: the configuration names its database directory "db",
# relative to where the load runs.
mkdir "$work/run" "$work/run/db"
cp "$src/examples/rosterd.conf" "$src/examples/directory.ldif" "$work/run"
cd "$work/run"
"$bin/dbforge" -i directory.ldif -f rosterd.conf >"$work/out" 2>"$work/err" ||
    { cat "$work/err" >&2; fail "the unpacked dbforge failed"; }
for f in id2entry.dbb dn2id.dbb id2children.dbb cn.dbb NEXTID; do
    [ -s "db/$f" ] || fail "the load wrote no db/$f"
done
"$bin/dbforge-inspect" -f rosterd.conf verify directory.ldif >"$work/verify" ||
    { cat "$work/verify" >&2; fail "the unpacked dbforge-inspect found the load wrong"; }
"$bin/dbforge-index" -f rosterd.conf cn >"$work/index" 2>&1 ||
    { cat "$work/index" >&2; fail "the unpacked dbforge-index failed"; }
"$bin/dbforge-dump" --summary db >"$work/summary" || fail "the unpacked dbforge-dump failed"
grep -q '^  id2entry\.dbb  *300 records$' "$work/summary" ||
    { cat "$work/summary" >&2; fail "dbforge-dump --summary does not list 300 entries"; }
echo "check_deb: $deb holds the four programs and their manual pages; they load, verify and list the example directory"
