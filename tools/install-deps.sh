#!/usr/bin/env bash
# Installs what building and testing KIVARA need on Debian 12: compilers, Debian's JUCE 7.0.5,
# the WebKitGTK/GTK development packages the editor's view helper is built with, test and benchmark
# libraries, clang's sanitizer and libFuzzer runtimes, valgrind for the oversized-block host test,
# and Chromium for the page tests (their npm packages come with them, their Node.js with the
# machine). twm starts only with the bitmap fonts of xfonts-75dpi (its helvetica) and xfonts-base
# (its fallback "variable", which a UTF-8 locale needs); libgtk2.0-0 lets the window test run the
# editor in a host that has GTK2 running already, as Ardour's GUI has. The window tests read
# process trees with procps's ps; the view helper's own test is a python3 script.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
    juce-modules-source
    libwebkit2gtk-4.0-dev libgtk-3-dev libasound2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxext-dev
    libcpp-httplib-dev
    googletest libgtest-dev libbenchmark-dev valgrind
    chromium xvfb twm xfonts-base xfonts-75dpi x11-utils xdotool imagemagick libgtk2.0-0
    iproute2 util-linux procps python3
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
