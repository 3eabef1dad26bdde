#!/usr/bin/env bash
# install_missing (tools/common.sh) as a user without root and without sudo:
# it names the missing packages alone and the line for root to run, lists
# refreshed first (on a fresh machine apt knows no package before
# apt-get update), and stops with status 1; with none missing it does
# nothing and needs no root.
set -u
. "$(dirname "$0")/common.sh"
installed() { [ "$1" = present ]; }
id() { echo 1000; }
PATH=/nonexistent
failed=0

said=$( (install_missing present cmake g++) 2>&1 ) && status=0 || status=$?
want="$0: these Debian packages are missing: cmake g++
$0: installing them needs root, and there is no sudo here; as root run
  apt-get update && apt-get install --no-install-recommends cmake g++
$0: then run this again: with them all installed it needs no root"
if [ "$status" != 1 ] || [ "$said" != "$want" ]; then
  printf 'missing packages: status %s, said:\n%s\nnot:\n%s\n' "$status" "$said" "$want"
  failed=1
fi

said=$( (install_missing present) 2>&1 ) && status=0 || status=$?
if [ "$status" != 0 ] || [ -n "$said" ]; then
  printf 'nothing missing: status %s, said:\n%s\n' "$status" "$said"
  failed=1
fi
exit $failed
