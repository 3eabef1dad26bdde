#!/usr/bin/env bash
# The apt repository built twice from the same packages, by
# packaging/build-repository run from two copies of the source at different
# paths, with different umasks, time zones and locales: every unsigned file
# the same bytes.  Then the repository as apt and gpgv take it: InRelease and
# Release.gpg verified with the exported keyring and a changed Release
# refused, the Release file's date the changelog's and no Valid-Until, each
# by-hash file the file the Release file names, and apt (lists of its own,
# nothing installed) reading the repository through a deb822 source with
# Signed-By and fetching every package.
#
#   packaging/repository_test.sh WORK_DIR PACKAGE_BUILD_DIR
#
# The packages are this machine's, built by packaging/build-debs in
# PACKAGE_BUILD_DIR (the package test's folder: built there already, they
# are only packed again); laid out as a release's dist/ folder, with the
# Architecture: all package in an arm64 folder too.  WORK_DIR is emptied
# first.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
build=$2
. "$src/tools/common.sh"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

release=$(python3 "$src/tools/debian_archive.py" codename)
arch=$(dpkg --print-architecture)
debs=$("$src/packaging/build-debs" "$build")
all=$(ls "$build"/*_all.deb)

# build FOLDER UMASK TZ LC_ALL: the copy's packages in its dist/, its
# repository in its build-repository/.
build() {
  (umask "$2"
   copy_worktree "$src" "$1"
   mkdir -p "$1/dist/$release/$arch" "$1/dist/$release/arm64"
   cp $debs "$1/dist/$release/$arch/"
   cp "$all" "$1/dist/$release/arm64/"
   cd "$1" && TZ=$3 LC_ALL=$4 packaging/build-repository --test-key "$work/key" \
     dist build-repository 2>/dev/null)
}
first=$work/a/sealed-serial
second=$work/second-copy-at-a-longer-path/src
build "$first" 022 UTC C.UTF-8
build "$second" 002 Pacific/Auckland POSIX
one=$first/build-repository
two=$second/build-repository

status=0
fail() { echo "$*"; status=1; }
listing() { (cd "$1" && find . -printf '%y %m %P\n' | LC_ALL=C sort); }
[ "$(listing "$one")" = "$(listing "$two")" ] ||
  fail "the files or their modes differ: $(diff <(listing "$one") <(listing "$two"))"
unsigned=$(cd "$one" && find . -type f ! -name InRelease ! -name Release.gpg -printf '%P\n' |
           LC_ALL=C sort)
for f in $unsigned; do
  if cmp -s "$one/$f" "$two/$f"; then
    echo "$f: the same bytes ($(sha256sum < "$one/$f" | cut -c1-16))"
  else
    fail "$f: differs"
    diffoscope --text - "$one/$f" "$two/$f" | head -100 || true
  fi
done

keyring=$one/sealed-serial-archive-keyring.pgp
dists=$one/dists/$release
for signed in "$one" "$two"; do
  gpgv --keyring "$keyring" "$signed/dists/$release/InRelease" 2>/dev/null ||
    fail "$signed: gpgv does not take InRelease"
  gpgv --keyring "$keyring" "$signed/dists/$release/Release.gpg" \
    "$signed/dists/$release/Release" 2>/dev/null ||
    fail "$signed: gpgv does not take Release.gpg"
done
sed 's/^Date: .*/Date: Mon, 01 Jan 2024 00:00:00 UTC/' "$dists/Release" > "$work/Release"
if gpgv --keyring "$keyring" "$dists/Release.gpg" "$work/Release" 2>/dev/null; then
  fail "gpgv takes Release.gpg over a changed Release"
fi
# The signed text is the Release file itself.
sed -n '/^-----BEGIN PGP SIGNED MESSAGE-----$/,/^-----BEGIN PGP SIGNATURE-----$/p' \
  "$dists/InRelease" | sed '1,3d;$d' | cmp -s - "$dists/Release" ||
  fail "InRelease signs another text than Release"

field() { sed -n "s/^$1: //p" "$dists/Release"; }
changelog=$(dpkg-parsechangelog -l "$src/packaging/changelog" -STimestamp)
[ "$(date -u -d "$(field Date)" +%s)" = "$changelog" ] ||
  fail "Release's Date $(field Date) is not the changelog's"
[ -z "$(field Valid-Until)" ] || fail "Release has a Valid-Until: $(field Valid-Until)"
[ "$(field Acquire-By-Hash)" = yes ] || fail "Release does not say Acquire-By-Hash: yes"
[ "$(field Architectures)" = "arm64 $arch" ] || [ "$(field Architectures)" = "$arch arm64" ] ||
  fail "Release's Architectures: $(field Architectures)"
# Every index the Release file names, by its SHA256, in by-hash beside it.
hashed=$(sed -n '/^SHA256:$/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) \+[0-9]\+ \(.*\)$/\1 \2/p' "$dists/Release")
[ "$(wc -l <<<"$hashed")" -eq 4 ] || fail "Release names not 4 indexes: $hashed"
while read -r sum path; do
  [ "$(sha256sum < "$dists/$path" | cut -d' ' -f1)" = "$sum" ] || fail "$path: not its hash"
  cmp -s "$dists/$path" "$(dirname "$dists/$path")/by-hash/SHA256/$sum" ||
    fail "$path: no by-hash copy"
done <<<"$hashed"

# apt over the repository, with lists, status and downloads of its own.
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources"
: > "$apt/status"
cat > "$apt/sources/sealed-serial.sources" <<SOURCES
Types: deb
URIs: file:$one/
Suites: $release
Components: main
Signed-By: $keyring
SOURCES
options=(-o Dir::State="$apt" -o Dir::State::Lists="$apt/lists"
         -o Dir::State::status="$apt/status" -o Dir::Cache="$apt"
         -o Dir::Cache::archives="$apt/archives" -o Dir::Etc::SourceList=/dev/null
         -o Dir::Etc::SourceParts="$apt/sources" -o Dir::Etc::Preferences=/dev/null
         -o Dir::Etc::PreferencesParts="$apt/sources" -o Debug::NoLocking=1
         -o APT::Sandbox::User=root)
for a in "$arch" arm64; do
  rm -rf "$apt/lists"/*
  mkdir -p "$apt/lists/partial"
  archopts=("${options[@]}" -o APT::Architecture="$a" -o APT::Architectures="$a")
  out=$(apt-get "${archopts[@]}" update 2>&1) || fail "apt-get update ($a): $out"
  grep -q '^[WE]:' <<<"$out" && fail "apt-get update ($a) warns: $out"
  listed=$(apt-cache "${archopts[@]}" dumpavail | sed -n 's/^Package: //p' | LC_ALL=C sort | xargs)
  if [ "$a" = "$arch" ]; then
    expected=$(for d in $debs; do basename "$d" | cut -d_ -f1; done | LC_ALL=C sort | xargs)
  else
    expected=$(basename "$all" | cut -d_ -f1)
  fi
  [ "$listed" = "$expected" ] || fail "apt lists for $a: $listed, not $expected"
  (cd "$apt/archives" && apt-get "${archopts[@]}" -q download $listed >/dev/null 2>&1) ||
    fail "apt-get download ($a) of $listed failed"
done
for d in $debs; do
  cmp -s "$d" "$apt/archives/$(basename "$d")" ||
    fail "apt fetched another $(basename "$d")"
done
exit $status
