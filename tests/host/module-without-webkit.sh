#!/usr/bin/env bash
# The module on a machine without WebKitGTK, GTK 3 and JavaScriptCore: it exports only its three
# entry points, none of those libraries is among what it needs, and in a private mount namespace
# where they are hidden (each file covered by an empty one) the module loads, renders, and opening
# its window gives the generic editor, because the view helper cannot start there.
# Usage: module-without-webkit.sh <kivara_host_tests> <KIVARA.vst3>
# Exits 77 (skipped) where no private mount namespace can be had (it needs root).
set -euo pipefail

tests=$1 bundle=$2
module="$bundle/Contents/x86_64-linux/KIVARA.so"
helper="$bundle/Contents/x86_64-linux/kivara-webview"
fail() { echo "module-without-webkit: $*"; exit 1; }

exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exports == "GetPluginFactory ModuleEntry ModuleExit " ]] || fail "the module exports: $exports"

hidden_libraries='libgtk-3\.so|libgdk-3\.so|libwebkit2gtk|libjavascriptcoregtk'
module_needs=$(ldd "$module") helper_needs=$(ldd "$helper")
if grep -E "$hidden_libraries" <<<"$module_needs"; then fail "the module needs the libraries above"; fi
grep -qE 'libwebkit2gtk' <<<"$helper_needs" || fail "the helper does not link WebKitGTK: $helper_needs"

if [[ -z ${KIVARA_HIDDEN_WEBKIT:-} ]]; then
  if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
    echo "module-without-webkit: SKIPPED: no private mount namespace here"; exit 77
  fi
  export KIVARA_HIDDEN_WEBKIT=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi

# Inside the namespace: cover every file of those libraries with an empty one.
mapfile -t files < <(ldconfig -p | grep -E "$hidden_libraries" | awk '{print $NF}' | xargs -r readlink -f | sort -u)
((${#files[@]} >= 3)) || fail "found only: ${files[*]}"
for f in "${files[@]}"; do mount --bind /dev/null "$f"; done

# The helper itself no longer starts: its libraries do not load.
if why=$("$helper" --check $$ 2>&1); then fail "the helper still starts"; fi
[[ $why == *"error while loading shared libraries"* ]] || fail "the helper failed otherwise: $why"

KIVARA_EXPECT_GENERIC_EDITOR=1 "$tests" \
  --gtest_filter='HostScan.*:HostInstance.*:HostEditor.*:HostAutomation.ReachesTheProcessorsParameters:ModuleExports.*'
echo "module-without-webkit: hid ${#files[@]} library files; 1 passed, 0 failed"
