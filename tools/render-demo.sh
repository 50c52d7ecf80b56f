#!/usr/bin/env bash
# Installs what is needed, builds KIVARA.vst3, installs it into ~/.vst3 and renders a few
# seconds of wind and chime through the installed bundle into kivara-demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target KIVARA_bundle kivara-render

mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/KIVARA.vst3"
cp -r build/KIVARA_artefacts/Release/VST3/KIVARA.vst3 "$HOME/.vst3/"

build/tools/kivara-render "$HOME/.vst3/KIVARA.vst3" kivara-demo.wav \
    --seconds 8 --rate 48000 --block 512 \
    --set speed=9 --set gusts=0.5 --set furin=1 --set space=1
