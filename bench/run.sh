#!/usr/bin/env bash
# Builds in Release, runs the micro-benchmarks and the load client against
# the service (in private namespaces, with a tagged fixture stick), and
# writes the figures to BENCHMARKS.md.  Root, as the end-to-end tests.
#
#   bench/run.sh [SOAK_REQUESTS]    (default 100000: about an hour, three soaks)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
PYTHONPATH="$PWD/tests" unshare --mount --net /usr/bin/python3 bench/run.py build-bench "${1:-100000}" \
  > BENCHMARKS.md.new
mv BENCHMARKS.md.new BENCHMARKS.md
cat BENCHMARKS.md
