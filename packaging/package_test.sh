#!/usr/bin/env bash
# Builds the Debian packages, installs them on this machine with dpkg, checks
# that the binaries run, the unit is in place and valid and the library links,
# then removes them and checks that nothing is left behind.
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

sealed-serial --version | grep -qx "sealed-serial [0-9.]*"
test -x /usr/sbin/sealed-seriald
unit=/usr/lib/systemd/system/sealed-seriald.service
grep -qx "ExecStart=/usr/sbin/sealed-seriald" "$unit"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify "$unit" /usr/lib/systemd/system/sealed-seriald.socket 2>&1 || true)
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
dpkg -P sealed-serial-dev sealed-serial >/dev/null
left=0
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then echo "left behind: $f"; left=1; fi
done <<<"$files"
for link in "$wants" "$socketwants"; do
  if [ -e "$link" ] || [ -L "$link" ]; then
    echo "purging did not forget the enablement: $link"; left=1
  fi
done
if dpkg-query -W sealed-serial sealed-serial-dev >/dev/null 2>&1; then
  echo "dpkg still knows the packages"; left=1
fi
exit $left
