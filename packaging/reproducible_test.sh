#!/usr/bin/env bash
# Builds the Debian packages twice, as tools/dev package builds them, from
# two copies of the source at different paths, with different umasks, time
# zones and locales, and checks that every .deb is the same bytes in both.
# A difference is named by diffoscope.
#
#   packaging/reproducible_test.sh WORK_DIR [tools/dev package options]
#
# WORK_DIR is emptied first; the copies and their builds stay there.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
. "$src/tools/common.sh"

# Cross-built, a copy of the sysroots the source tree has, when it has
# them (the packages are the same whichever folder they lie in); each
# copy fetches its own otherwise.
copy_sysroots() {
  if [[ " ${*:2} " = *" --arch "* ]] && [ -d "$src/build-sysroot" ]; then
    cp -a "$src/build-sysroot" "$1/"
  fi
}

# build FOLDER UMASK TZ LC_ALL: the packages built in the copy at FOLDER.
# Says which build it is on standard error, as each takes a minute or more.
build() {
  echo "reproducible_test: building the packages in $1 (umask $2, TZ=$3, LC_ALL=$4)" >&2
  (umask "$2" && cd "$1" && TZ=$3 LC_ALL=$4 bash tools/dev package "${@:5}" >/dev/null)
}

# Both copies made first, so that both build the same source whatever
# changes in the work tree meanwhile.
first=$work/a/sealed-serial
second=$work/second-copy-at-a-longer-path/src
echo "reproducible_test: copying the source to two folders in $work" >&2
(umask 022 && copy_worktree "$src" "$first" && copy_sysroots "$first" "$@")
(umask 002 && copy_worktree "$src" "$second" && copy_sysroots "$second" "$@")
build "$first" 022 UTC C.UTF-8 "$@"
build "$second" 002 Pacific/Auckland POSIX "$@"

# Every package either build made, by its path in the copy (those built in
# a release's tree are compared where they are put, in dist/; cpack's own
# before they are packed again are not).
found() {
  (cd "$1" && find . \( -path ./build-sysroot -o -path ./build-release \
                       -o -name _CPack_Packages \) -prune -o -name '*.deb' -print)
}
debs=$( (found "$first"; found "$second") | LC_ALL=C sort -u)
[ -n "$debs" ] || { echo "no package was built"; exit 1; }
status=0
for deb in $debs; do
  if [ ! -f "$first/$deb" ] || [ ! -f "$second/$deb" ]; then
    echo "$deb: built only once"; status=1
  elif cmp -s "$first/$deb" "$second/$deb"; then
    echo "$deb: the same bytes ($(sha256sum < "$first/$deb" | cut -c1-16))"
  else
    echo "$deb: differs"
    diffoscope --text - "$first/$deb" "$second/$deb" | head -200 || true
    status=1
  fi
done
exit $status
