#!/usr/bin/env bash
# Builds the Debian packages, installs them on this machine with dpkg, checks
# that the binaries run, the units are in place and valid, the service's key
# pair is made and kept across a reinstallation, the library's package takes
# the place of 1.0.0's sealed-serial-dev, and programs in C (pkg-config), C++
# (CMake) and Python ask through it, then removes them and checks that
# nothing is left behind.
#
#   packaging/package_test.sh BUILD_DIR
#
# Exits 77 (skipped) when sealed-serial is already installed here: the test
# never removes a package it did not install.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1

. "$src/tools/common.sh"
packages=(sealed-serial libsealedserial1 libsealedserial-dev python3-sealed-serial)
for p in "${packages[@]}" sealed-serial-dev; do
  if installed "$p"; then
    echo "$p is already installed on this machine; not touching it"
    exit 77
  fi
done

"$src/packaging/build-debs" "$build" >/dev/null
deb=$(ls "$build"/sealed-serial_*.deb)
libdeb=$(ls "$build"/libsealedserial1_*.deb)
devdeb=$(ls "$build"/libsealedserial-dev_*.deb)
pythondeb=$(ls "$build"/python3-sealed-serial_*_all.deb)
dpkg-deb -f "$deb" Depends | grep -q libzmq5 # found by dpkg-shlibdeps
dpkg-deb -f "$deb" Depends | grep -q libsystemd0
dpkg-deb -f "$deb" Depends | grep -q "libsealedserial1 (= "
dpkg-deb -f "$libdeb" Depends | grep -q libc-ares2  # the library looks names up with it
# The library speaks ZMTP itself: libsodium's boxes, no libzmq.
dpkg-deb -f "$libdeb" Depends | grep -q libsodium
if dpkg-deb -f "$libdeb" Depends | grep -q libzmq; then exit 1; fi
# Neither errors nor warnings from Debian's package checker.
lintian --fail-on error,warning "$deb" "$libdeb" "$devdeb" "$pythondeb"

work=$(mktemp -d)
cleanup() {
  dpkg -P python3-sealed-serial libsealedserial-dev sealed-serial-dev sealed-serial \
    libsealedserial1 >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1.0.0's sealed-serial-dev, as far as the replacement is concerned: its
# files at their paths (the header and the pkg-config file are shipped anew).
old=$work/sealed-serial-dev
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
mkdir -p "$old/DEBIAN" "$old/usr/include/sealed-serial" \
         "$old/usr/lib/$multiarch/pkgconfig" "$old/usr/share/doc/sealed-serial-dev"
printf 'Package: sealed-serial-dev\nVersion: 1.0.0\nArchitecture: all\nMaintainer: x <x@x>\nDescription: 1.0.0 stand-in\n' \
  > "$old/DEBIAN/control"
echo "// 1.0.0" > "$old/usr/include/sealed-serial/requester.h"
echo "Name: old" > "$old/usr/lib/$multiarch/pkgconfig/sealed-serial.pc"
echo "old" > "$old/usr/lib/$multiarch/libsealedserial.a"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
dpkg -i "$work/old.deb" >/dev/null
dpkg -i "$deb" "$libdeb" "$devdeb" "$pythondeb" >/dev/null
if dpkg-query -W -f='${Status}' sealed-serial-dev 2>/dev/null | grep -qx 'install ok installed'; then
  echo "libsealedserial-dev left 1.0.0's sealed-serial-dev installed"; exit 1
fi
test ! -e /usr/lib/$multiarch/libsealedserial.a
files=$(dpkg -L "${packages[@]}")

# Enabled by postinst even where systemd is not running (as here, or in a
# chroot): deb-systemd-helper works on the unit files alone.
wants=/etc/systemd/system/multi-user.target.wants/sealed-seriald.service
test -L "$wants" || { echo "installing did not enable the service"; exit 1; }
socketwants=/etc/systemd/system/sockets.target.wants/sealed-seriald.socket
test -L "$socketwants" || { echo "installing did not enable the socket"; exit 1; }
curvewants=/etc/systemd/system/sockets.target.wants/sealed-seriald-curve.socket
test -L "$curvewants" || { echo "installing did not enable the curve socket"; exit 1; }

# The service's key pair, made at installation: the secret sealed by this
# machine's systemd-creds (root's alone) or, where it cannot seal, in the
# clear (root's alone) and never both; the public half readable by all;
# each key one line of 40 Z85 characters, the one the public half of the
# other.
sealed=/etc/credstore.encrypted/sealed-seriald.key
plain=/etc/sealed-serial/service.key
public=/etc/sealed-serial/service.key.pub
if [ -e "$sealed" ]; then secret=$sealed; else secret=$plain; fi
[ ! -e "$sealed" ] || [ ! -e "$plain" ] || { echo "a plain secret beside the sealed one"; exit 1; }
[ "$(stat -c '%U:%G %a' "$secret" "$public")" = "root:root 600
root:root 644" ] || { echo "key pair's owners or modes:"; stat -c '%n %U:%G %a' "$secret" "$public"; exit 1; }
same_pair() {
  rm -f "$work/opened"
  sealed-seriald-keygen export "$work/opened" 2>/dev/null
  /usr/bin/python3 -c 'import re, sys, zmq
secret, public = (open(p, "rb").read() for p in sys.argv[1:])
z85 = rb"[0-9a-zA-Z.:+=^!/*?&<>()\[\]{}@%$#-]{40}\n"
sys.exit(not (re.fullmatch(z85, secret) and re.fullmatch(z85, public)
              and zmq.curve_public(secret[:40]) + b"\n" == public))' "$work/opened" "$public"
}
same_pair || { echo "the key pair made at installation is not one"; exit 1; }
echo "the secret key: $(sealed-seriald-keygen show | sed -n 's/^secret key: //p')"
made=$(cat "$public")
# A reinstallation keeps it; the program refuses to replace it.
dpkg -i "$deb" >/dev/null
[ "$(cat "$public")" = "$made" ] || { echo "reinstalling replaced the key pair"; exit 1; }
if sealed-seriald-keygen 2>/dev/null; then echo "sealed-seriald-keygen replaced the key"; exit 1; fi
same_pair && [ "$(cat "$public")" = "$made" ]

sealed-serial --version | grep -qx "sealed-serial [0-9.]*"
test -x /usr/sbin/sealed-seriald
unit=/usr/lib/systemd/system/sealed-seriald.service
grep -qx "ExecStart=/usr/sbin/sealed-seriald" "$unit"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify "$unit" /usr/lib/systemd/system/sealed-seriald.socket \
           /usr/lib/systemd/system/sealed-seriald-curve.socket \
           /usr/lib/systemd/system/sealed-seriald-key.service 2>&1 || true)
  [ -z "$verify" ] || { echo "systemd-analyze verify: $verify"; exit 1; }
  exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
             sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security exposure: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.3) }'
fi

# Programs ask through the installed library (nothing listens on port 1:
# no reply, within its time-out): in C through pkg-config, in C++ through
# CMake's find_package, in Python through the module.
cat > "$work/ask.c" <<'PROGRAM'
#include <sealed-serial/sealed_serial.h>
#include <string.h>
int main(void) {
  sealed_serial_result *r = NULL;
  sealed_serial_outcome o = sealed_serial_query("tcp://127.0.0.1:1", NULL, NULL, 0, 100, &r);
  /* A fresh key's making counts against the time-out: on a loaded machine
   * it may take all of it, which the detail then adds. */
  const char *said = "no reply from tcp://127.0.0.1:1";
  int ok = o == SEALED_SERIAL_NOANSWER && r != NULL &&
           strncmp(sealed_serial_result_detail(r), said, strlen(said)) == 0;
  sealed_serial_result_free(r);
  return ok ? 0 : 1;
}
PROGRAM
cc -std=c99 -Wall -Wextra -Werror "$work/ask.c" -o "$work/ask" $(pkg-config --cflags --libs sealed-serial)
"$work/ask"
mkdir "$work/cmake"
cat > "$work/cmake/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.13)
project(ask LANGUAGES CXX)
find_package(SealedSerial 1.1 REQUIRED)
add_executable(ask ask.cc)
target_link_libraries(ask PRIVATE SealedSerial::sealedserial)
PROJECT
cat > "$work/cmake/ask.cc" <<'PROGRAM'
#include <sealed-serial/requester.h>
int main() {
  const sealed_serial::queryresult r = sealed_serial::queryserial(
      "tcp://127.0.0.1:1", std::nullopt, std::chrono::milliseconds(100));
  return r.outcome == sealed_serial::queryoutcome::noanswer ? 0 : 1;
}
PROGRAM
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake/build" >/dev/null
"$work/cmake/build/ask"
# README's programs for program authors, as they stand: the longest C block
# through pkg-config, the C++ one through find_package.
/usr/bin/python3 - "$src/README.md" "$work" <<'EXTRACT'
import re, sys
blocks = re.findall(r"```(\w+)\n(.*?)```", open(sys.argv[1]).read(), re.S)
open(sys.argv[2] + "/readme.c", "w").write(max((b for l, b in blocks if l == "c"), key=len))
open(sys.argv[2] + "/cmake/ask.cc", "w").write([b for l, b in blocks if l == "cpp"][-1])
EXTRACT
cc -std=c99 -Wall -Wextra -Werror "$work/readme.c" -o "$work/readme" \
  $(pkg-config --cflags --libs sealed-serial)
cmake --build "$work/cmake/build" >/dev/null
# No reply: the C program's status 1, the C++ one's 4 (the command's).
for expected in "1 $work/readme tcp://127.0.0.1:1" "4 $work/cmake/build/ask"; do
  read -r want program <<<"$expected"
  status=0
  $program >/dev/null 2>&1 || status=$?
  [ "$status" = "$want" ] || { echo "$program: status $status, not $want (no reply)"; exit 1; }
done
/usr/bin/python3 -c 'import sealed_serial
r = sealed_serial.query("tcp://127.0.0.1:1", timeout=0.1)
assert r.outcome is sealed_serial.Outcome.NOANSWER, r
assert sealed_serial.library_version() == "'"$(dpkg-query -W -f='${Version}' libsealedserial1 | sed 's/~.*//')"'"'
man -w sealed_serial_query sealed_serial_result_free >/dev/null

# Removal keeps the key pair, for a later installation; purging removes it.
dpkg -r python3-sealed-serial libsealedserial-dev sealed-serial libsealedserial1 >/dev/null
[ "$(cat "$public" 2>/dev/null)" = "$made" ] || { echo "removing did not keep the key pair"; exit 1; }
test -f "$secret" || { echo "removing did not keep the secret key"; exit 1; }
dpkg -P python3-sealed-serial libsealedserial-dev sealed-serial libsealedserial1 >/dev/null
left=0
for f in "$secret" "$public"; do
  if [ -e "$f" ]; then echo "purging left the key: $f"; left=1; fi
done
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then echo "left behind: $f"; left=1; fi
done <<<"$files"
for link in "$wants" "$socketwants" "$curvewants"; do
  if [ -e "$link" ] || [ -L "$link" ]; then
    echo "purging did not forget the enablement: $link"; left=1
  fi
done
if dpkg-query -W "${packages[@]}" sealed-serial-dev >/dev/null 2>&1; then
  echo "dpkg still knows the packages"; left=1
fi
rm -rf "$work"
trap - EXIT
exit $left
