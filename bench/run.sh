#!/usr/bin/env bash
# Builds in Release, runs the micro-benchmarks and the load client against
# the service (in private namespaces, with a tagged fixture stick), and
# writes the figures to BENCHMARKS.md.  Root, as the end-to-end tests.
#
#   bench/run.sh [SOAK_REQUESTS [EARLIER_SERVICE]]
#
# SOAK_REQUESTS (default 100000: about 35 minutes) is the length of each
# one-shot soak, with 8 and with 32 requesters at once.  EARLIER_SERVICE, a
# sealed-seriald built from an earlier revision, is measured against the
# floor in the same rounds as this one (and its libsealedserial.so.1, when
# beside it, against this build's library).  The run of a change a second
# with 1,000 watchers held lasts an hour; WATCH_HOUR_SECONDS in the
# environment shortens it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
PYTHONPATH="$PWD/tests:$PWD/python" SEALED_SERIAL_LIBRARY="$PWD/build-bench/libsealedserial.so.1" \
  unshare --mount --net /usr/bin/python3 bench/run.py build-bench "${1:-100000}" ${2:+"$2"} \
  > BENCHMARKS.md.new
# Many hosts at once: a fleet of services of our own, 1,000 hosts as five
# names for each of 200 services.
{ printf '\n## Asked across a fleet\n\n'
  PYTHONPATH="$PWD/tests:$PWD/python:$PWD/client" \
    SEALED_SERIAL_LIBRARY="$PWD/build-bench/libsealedserial.so.1" FLEET_ALIASES=5 \
    unshare --mount --net /usr/bin/python3 bench/fleet.py build-bench 2>/dev/null
} >> BENCHMARKS.md.new
mv BENCHMARKS.md.new BENCHMARKS.md
cat BENCHMARKS.md
