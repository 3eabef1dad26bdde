#!/bin/sh
# libsealedserial.so.1 exports the C interface's names alone, each in the
# SEALED_SERIAL_1 version node but for those added since, each in the
# node of its version, and carries its SONAME.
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
added='sealed_serial_known_service'
bad=$(printf '%s\n' "$defined" | grep -v '^sealed_serial_[a-z_]*@@SEALED_SERIAL_1$' |
      grep -vx -e 'SEALED_SERIAL_1' -e 'SEALED_SERIAL_1.3.0' |
      grep -vx -e "$added@@SEALED_SERIAL_1.3.0" || true)
printf '%s\n' "$defined" | grep -qx "$added@@SEALED_SERIAL_1.3.0" ||
  { echo "$added is not on SEALED_SERIAL_1.3.0"; exit 1; }
[ -z "$bad" ] || { echo "exported besides the C interface:"; printf '%s\n' "$bad"; exit 1; }
count=$(printf '%s\n' "$defined" | grep -c '^sealed_serial_')
echo "$count names exported"
[ "$count" -eq 17 ] || { printf '%s\n' "$defined"; exit 1; }
