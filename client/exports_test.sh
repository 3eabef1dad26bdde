#!/bin/sh
# libsealedserial.so.1 exports the C interface's names alone, those of
# 1.1.0 and 1.2.0 in the SEALED_SERIAL_1 version node where they were
# released, and defines a node for each minor release after them, each
# depending on the one before; it carries its SONAME.
#
#   client/exports_test.sh LIBRARY
set -eu
library=$1
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsealedserial.so.1 ] || { echo "SONAME: '$soname'"; exit 1; }
# Defined symbols of the dynamic table, with their version.
defined=$(readelf --dyn-syms --wide "$library" |
          awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" { print $8 }')
[ -n "$defined" ] || { echo "no symbol exported"; exit 1; }
# Each name of 1.3.0 on a node of its own, which follows SEALED_SERIAL_1.
added='sealed_serial_known_service sealed_serial_watch'
bad=$(printf '%s\n' "$defined" | grep -v '^sealed_serial_[a-z_]*@@SEALED_SERIAL_1$' |
      grep -vx -e 'SEALED_SERIAL_1' -e 'SEALED_SERIAL_1\.3' |
      grep -vx $(for name in $added; do printf ' -e %s@@SEALED_SERIAL_1.3' "$name"; done) || true)
for name in $added; do
  printf '%s\n' "$defined" | grep -qx "$name@@SEALED_SERIAL_1.3" ||
    { echo "$name is not on SEALED_SERIAL_1.3"; exit 1; }
done
[ -z "$bad" ] || { echo "exported besides the C interface:"; printf '%s\n' "$bad"; exit 1; }
count=$(printf '%s\n' "$defined" | grep -c '^sealed_serial_')
echo "$count names exported"
[ "$count" -eq 18 ] || { printf '%s\n' "$defined"; exit 1; }
# The nodes, each after the one it depends on.
nodes=$(readelf -V "$library" | sed -n 's/.*Name: \(SEALED_SERIAL_[0-9.]*\)$/\1/p' | tr '\n' ' ')
[ "$nodes" = "SEALED_SERIAL_1 SEALED_SERIAL_1.3 " ] || { echo "version nodes: $nodes"; exit 1; }
readelf -V "$library" | grep -A1 'Name: SEALED_SERIAL_1.3$' | grep -q 'Parent 1: SEALED_SERIAL_1$' ||
  { echo "SEALED_SERIAL_1.3 does not depend on SEALED_SERIAL_1"; exit 1; }
