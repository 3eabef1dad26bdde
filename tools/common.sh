# Shell functions shared by tools/dev and the packaging scripts and tests.

# True when the Debian package is installed on this machine.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Runs "$@" as root: itself when this is root, through sudo otherwise.
# Without either, says what needed root and what to run instead, and ends
# with status 1 (not sudo's "command not found").
sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "$0: this step needs root and there is no sudo here: $*" >&2
    echo "$0: run it as root (su -c '...'), or install sudo" >&2
    exit 1
  fi
}

# Installs those of the named Debian packages that are missing; when none
# is, nothing is installed and root is not needed.
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "$0: these Debian packages are missing: ${missing[*]}" >&2
    echo "$0: installing them needs root, and there is no sudo here; as root run" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "$0: then run this again: with them all installed it needs no root" >&2
    exit 1
  fi
  echo "$0: installing the missing Debian packages (this needs root):" \
       "${missing[*]}" >&2
  sudo_if_needed apt-get update
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# Copies the tracked and new files of the work tree $1 as they are into
# the folder $2, their modes as the umask makes them (a clone's are).
copy_worktree() {
  mkdir -p "$2"
  (cd "$1" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar --no-same-permissions -xf - -C "$2"
}

# Prints the comment block at the top of script $1 (after its first line),
# without the comment signs: its usage.
usage() {
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$1" >&2
}
