#!/bin/sh
# Runs dbforge on the example directory and shows what it printed.
set -e
build=${1:-build}
cd examples
../$build/dbforge -i directory.ldif -f rosterd.conf
