#!/usr/bin/env bash
# Runs the page's browser tests in headless Chromium. The one entry point for CI and CTest.
# Installs the pinned test driver when node_modules is missing or older than the lock file.
# As root, the tests run in an empty network namespace (loopback only) when the kernel allows it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$repo"

installed=node_modules/.package-lock.json
if [[ ! -f $installed || package-lock.json -nt $installed || package.json -nt $installed ]]; then
  npm ci --no-audit --no-fund
fi

tests=(tests/ui/page.test.mjs tests/ui/knob.test.mjs tests/ui/scene.test.mjs)

if [[ $(id -u) -eq 0 ]] && unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec node --test "$@"' sh "${tests[@]}"
fi
echo "run.sh: no network namespace here; relying on the browser's loopback-only rules" >&2
exec node --test "${tests[@]}"
