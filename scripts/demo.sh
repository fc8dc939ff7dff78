#!/bin/sh
# Loads the example directory with dbforge, then shows every file the load
# wrote in the database directory with its number of records.
# Usage: scripts/demo.sh [build-directory]
set -e
build=${1:-build}
case $build in /*) ;; *) build=../$build ;; esac
cd "$(dirname "$0")/../examples"
# the database directory named by the configuration (the last "directory" line)
dir=$(sed -n 's/^[[:space:]]*directory[[:space:]][[:space:]]*//p' rosterd.conf | tail -n 1 | tr -d '"\r')
dir=${dir:-db}
mkdir -p "$dir"
$build/dbforge -i directory.ldif -f rosterd.conf
echo
echo "Files in examples/$dir:"
$build/dbforge-dump --summary "$dir"
echo
echo "Each file record by record: dbforge-dump examples/$dir/NAME.dbb"
