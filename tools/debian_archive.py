#!/usr/bin/python3
"""Debian's archive as apt's own sources name it, and apt run over it for
any release and architecture without touching this machine's package lists
or its dpkg database.

usage: tools/debian_archive.py source
           the archive's URI and keyring file ("-" for none), one line
       tools/debian_archive.py codename
           the running release's code name (bookworm, trixie)
       tools/debian_archive.py apt CACHE SUITE ARCH COMMAND [ARGS...]
           runs COMMAND (apt-get or apt-cache) with lists of its own for
           SUITE's main component and ARCH alone, kept in CACHE; what
           apt-get install --download-only fetches lands in CACHE/archives

The archive is the source whose suites hold the running release's code
name with its main component; the same URI serves every other release.
"""

import fcntl
import glob
import os
import re
import subprocess
import sys
import time

# Lists older than this are fetched again before use.
LISTS_MAX_AGE = 24 * 3600


def deb822_stanzas(text):
    stanza, key = {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield stanza
            stanza, key = {}, None
        elif line[0] in " \t" and key:
            stanza[key] += " " + line.strip()
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.strip().lower()
            stanza[key] = value.strip()
    if stanza:
        yield stanza


def apt_sources(root="/"):
    """(uri, suites, components, keyring) of every binary source apt reads."""
    found = []
    etc = os.path.join(root, "etc/apt")
    one_line = [f"{etc}/sources.list"] + sorted(glob.glob(f"{etc}/sources.list.d/*.list"))
    for path in one_line:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                keyring = re.search(r"signed-by=(\S+?)[\s\]]", line)
                line = re.sub(r"\[[^\]]*\]", "", line).split()
                if len(line) >= 4 and line[0] == "deb":
                    found.append((line[1], [line[2]], line[3:],
                                  keyring.group(1) if keyring else None))
    for path in sorted(glob.glob(f"{etc}/sources.list.d/*.sources")):
        with open(path) as f:
            for s in deb822_stanzas(f.read()):
                if "deb" not in s.get("types", "").split() or \
                        s.get("enabled", "yes") == "no":
                    continue
                for uri in s.get("uris", "").split():
                    found.append((uri, s.get("suites", "").split(),
                                  s.get("components", "").split(),
                                  s.get("signed-by")))
    return found


def codename():
    """The running release's code name, from os-release."""
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def debian_archive():
    """(uri, keyring or None) of the archive the running release comes
    from, or None when apt's sources name none."""
    running = codename()
    for uri, suites, components, keyring in apt_sources():
        if running in suites and "main" in components:
            if keyring and not os.path.isfile(keyring):
                keyring = None  # an inline key: the default keyring then
            return uri, keyring
    return None


def apt_options(cache, arch):
    """apt's options for lists, status and downloads of its own in `cache`,
    with `arch` as the only architecture."""
    return ["-o", f"Dir::State={cache}/state",
            "-o", f"Dir::State::Lists={cache}/state/lists",
            "-o", f"Dir::State::status={cache}/state/status",
            "-o", f"Dir::Cache={cache}/cache",
            "-o", f"Dir::Cache::archives={cache}/archives",
            "-o", f"Dir::Etc::SourceList={cache}/sources.list",
            "-o", f"Dir::Etc::SourceParts={cache}/none",
            "-o", f"Dir::Etc::Preferences={cache}/none/preferences",
            "-o", f"Dir::Etc::PreferencesParts={cache}/none",
            "-o", f"APT::Architecture={arch}",
            "-o", f"APT::Architectures={arch}",
            "-o", "Debug::NoLocking=1",
            # The cache is root's; apt's own unprivileged user may not
            # write where the downloads go.
            "-o", "APT::Sandbox::User=root",
            "-o", "APT::Install-Recommends=false"]


def prepare_cache(cache, suite, arch):
    """Writes the sources of `suite` into `cache` and fetches its lists
    unless they are fresh."""
    archive = debian_archive()
    if archive is None:
        raise SystemExit(f"apt's sources name no Debian archive with {codename()} main")
    uri, keyring = archive
    for folder in ("state/lists/partial", "cache", "archives/partial", "none"):
        os.makedirs(f"{cache}/{folder}", exist_ok=True)
    options = f"[arch={arch} signed-by={keyring}]" if keyring else f"[arch={arch}]"
    sources = f"deb {options} {uri} {suite} main\n"
    stamp = f"{cache}/state/updated"
    same = os.path.exists(f"{cache}/sources.list") and \
        open(f"{cache}/sources.list").read() == sources
    fresh = os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < LISTS_MAX_AGE
    if same and fresh:
        return
    with open(f"{cache}/sources.list", "w") as f:
        f.write(sources)
    open(f"{cache}/state/status", "a").close()
    subprocess.run(["apt-get", *apt_options(cache, arch), "-q", "update"],
                   check=True, stdout=subprocess.DEVNULL)
    open(stamp, "w").close()


def run_apt(cache, suite, arch, command, *args, **kw):
    """Runs apt-get or apt-cache over `suite` and `arch` with the lists in
    `cache` (fetched once a day), one run at a time per cache."""
    cache = os.path.abspath(cache)
    os.makedirs(cache, exist_ok=True)
    with open(f"{cache}/lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        prepare_cache(cache, suite, arch)
        return subprocess.run([command, *apt_options(cache, arch), *args], **kw)


def main(argv):
    if argv[:1] == ["source"] and len(argv) == 1:
        archive = debian_archive()
        if archive is None:
            return 1
        print(archive[0], archive[1] or "-")
        return 0
    if argv[:1] == ["codename"] and len(argv) == 1:
        print(codename())
        return 0
    if argv[:1] == ["apt"] and len(argv) >= 5 and argv[4] in ("apt-get", "apt-cache"):
        return run_apt(*argv[1:5], *argv[5:]).returncode
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
