#!/usr/bin/env bash
# Builds the Debian packages, installs them on this machine with dpkg, checks
# that the binaries run, the units are in place and valid, the service's key
# pair is made and kept across a reinstallation and the library links, then
# removes them and checks that nothing is left behind.
#
#   packaging/package_test.sh BUILD_DIR
#
# Exits 77 (skipped) when sealed-serial is already installed here: the test
# never removes a package it did not install.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1

. "$src/tools/common.sh"
for p in sealed-serial sealed-serial-dev; do
  if installed "$p"; then
    echo "$p is already installed on this machine; not touching it"
    exit 77
  fi
done

"$src/packaging/build-debs" "$build" >/dev/null
deb=$(ls "$build"/sealed-serial_*.deb)
devdeb=$(ls "$build"/sealed-serial-dev_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libzmq5 # found by dpkg-shlibdeps
dpkg-deb -f "$deb" Depends | grep -q libsystemd0
# Neither errors nor warnings from Debian's package checker.
lintian --fail-on error,warning "$deb" "$devdeb"

dpkg -i "$deb" "$devdeb" >/dev/null
files=$(dpkg -L sealed-serial sealed-serial-dev)
cleanup() { dpkg -P sealed-serial-dev sealed-serial >/dev/null 2>&1 || true; }
trap cleanup EXIT

# Enabled by postinst even where systemd is not running (as here, or in a
# chroot): deb-systemd-helper works on the unit files alone.
wants=/etc/systemd/system/multi-user.target.wants/sealed-seriald.service
test -L "$wants" || { echo "installing did not enable the service"; exit 1; }
socketwants=/etc/systemd/system/sockets.target.wants/sealed-seriald.socket
test -L "$socketwants" || { echo "installing did not enable the socket"; exit 1; }
curvewants=/etc/systemd/system/sockets.target.wants/sealed-seriald-curve.socket
test -L "$curvewants" || { echo "installing did not enable the curve socket"; exit 1; }

# The service's key pair, made at installation: the secret root's alone,
# the public half readable by all, each one line of 40 Z85 characters, the
# one the public half of the other.
secret=/etc/sealed-serial/service.key
public=/etc/sealed-serial/service.key.pub
[ "$(stat -c '%U:%G %a' "$secret" "$public")" = "root:root 600
root:root 644" ] || { echo "key pair's owners or modes:"; stat -c '%n %U:%G %a' "$secret" "$public"; exit 1; }
same_pair() {
  /usr/bin/python3 -c 'import re, sys, zmq
secret, public = (open(p, "rb").read() for p in sys.argv[1:])
z85 = rb"[0-9a-zA-Z.:+=^!/*?&<>()\[\]{}@%$#-]{40}\n"
sys.exit(not (re.fullmatch(z85, secret) and re.fullmatch(z85, public)
              and zmq.curve_public(secret[:40]) + b"\n" == public))' "$secret" "$public"
}
same_pair || { echo "the key pair made at installation is not one"; exit 1; }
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
           /usr/lib/systemd/system/sealed-seriald-curve.socket 2>&1 || true)
  [ -z "$verify" ] || { echo "systemd-analyze verify: $verify"; exit 1; }
  exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
             sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security exposure: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.3) }'
fi

# A program links against the installed library through pkg-config.
work=$(mktemp -d)
cat > "$work/ask.cc" <<'PROGRAM'
#include <sealed-serial/requester.h>
int main() {
  const queryresult r = queryserial("tcp://127.0.0.1:1", std::nullopt,
                                    std::chrono::milliseconds(100));
  return r.outcome == queryoutcome::noanswer ? 0 : 1;
}
PROGRAM
g++ -std=c++17 "$work/ask.cc" -o "$work/ask" $(pkg-config --cflags --libs sealed-serial)
"$work/ask"
rm -rf "$work"

trap - EXIT
# Removal keeps the key pair, for a later installation; purging removes it.
dpkg -r sealed-serial-dev sealed-serial >/dev/null
[ "$(cat "$public" 2>/dev/null)" = "$made" ] || { echo "removing did not keep the key pair"; exit 1; }
test -f "$secret" || { echo "removing did not keep the secret key"; exit 1; }
dpkg -P sealed-serial-dev sealed-serial >/dev/null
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
if dpkg-query -W sealed-serial sealed-serial-dev >/dev/null 2>&1; then
  echo "dpkg still knows the packages"; left=1
fi
exit $left
