#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the engine and plug-in
# tests, the host-level tests of the built KIVARA.vst3 and the page tests in Chromium; then the
# ThreadSanitizer stress test and the fuzz targets, each in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"

tools/run-sanitizer-tests.sh
