#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
# Usage: scripts/setup.sh [extra-package ...]
set -e
packages="cmake make g++ libgtest-dev libdb5.3-dev db5.3-util zlib1g-dev liblzma-dev libzstd-dev libbz2-dev gzip xz-utils zstd bzip2 $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing
