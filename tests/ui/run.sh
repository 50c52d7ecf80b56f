#!/usr/bin/env bash
# Runs the page's browser tests in headless Chromium. The one entry point for CI and CTest.
# Usage: run.sh [test files...]; without files, the page's own suites.
# Installs the pinned test driver when node_modules is missing or older than the lock file.
# As root, the tests run in an empty network namespace (loopback only) when the kernel allows it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo"

# One install at a time: CTest may start several browser suites together.
flock package-lock.json bash -c '
  installed=node_modules/.package-lock.json
  if [[ ! -f $installed || package-lock.json -nt $installed || package.json -nt $installed ]]; then
    npm ci --no-audit --no-fund
  fi'

# The files named on the command line, or the page's own suites.
tests=("$@")
if ((${#tests[@]} == 0)); then
  tests=(tests/ui/page.test.mjs tests/ui/knob.test.mjs tests/ui/scene.test.mjs)
fi

if [[ $(id -u) -eq 0 ]] && unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec node --test "$@"' sh "${tests[@]}"
fi
echo "run.sh: no network namespace here; relying on the browser's loopback-only rules" >&2
exec node --test "${tests[@]}"
