#!/bin/sh
# The library's ABI against an earlier release's, as abidw dumped it from
# that release's build (packaging/libsealedserial1/abi-VERSION.xml.xz):
# functions and variables may be added, none removed or changed.  New
# enumerators are the one change of a type allowed: abidiff counts them
# harmless and leaves them out of its summary.
#
#   packaging/abi_test.sh OLD_ABI_XML_XZ LIBRARY PUBLIC_HEADERS_DIR
set -eu
old=$1
library=$2
headers=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xz -dc "$old" > "$work/old.xml"
status=0
abidiff --hd2 "$headers" "$work/old.xml" "$library" > "$work/report" || status=$?
cat "$work/report"
# Bit 1: abidiff failed; 2: usage; 8: an incompatible change.
[ $((status & 11)) -eq 0 ] || { echo "abidiff: status $status"; exit 1; }
grep -q '^Functions changes summary: 0 Removed, 0 Changed' "$work/report"
grep -q '^Variables changes summary: 0 Removed, 0 Changed' "$work/report"
