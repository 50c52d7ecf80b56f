#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the engine and plug-in
# tests, the host-level tests of the built KIVARA.vst3 and the page tests in Chromium; then the
# ThreadSanitizer stress test and the fuzz targets, each in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

# The page tests' browser driver needs Node.js 20 or later with its npm. It comes with the
# machine: Debian 12's own is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((node_major < 20)) || ! command -v npm >/dev/null; then
    echo "run-tests: the page tests need Node.js 20 or later with npm; found $(node --version 2>/dev/null || echo none)" >&2
    exit 1
fi

tools/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"

tools/run-sanitizer-tests.sh
