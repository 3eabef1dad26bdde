#!/bin/sh
# libsealedserial.so.1 exports the C interface's names alone, each in the
# SEALED_SERIAL_1 version node, and carries its SONAME.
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
bad=$(printf '%s\n' "$defined" | grep -v '^sealed_serial_[a-z_]*@@SEALED_SERIAL_1$' |
      grep -vx 'SEALED_SERIAL_1' || true)
[ -z "$bad" ] || { echo "exported besides the C interface:"; printf '%s\n' "$bad"; exit 1; }
count=$(printf '%s\n' "$defined" | grep -c '^sealed_serial_')
echo "$count names exported"
[ "$count" -eq 16 ] || { printf '%s\n' "$defined"; exit 1; }
