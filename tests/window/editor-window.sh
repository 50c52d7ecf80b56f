#!/usr/bin/env bash
# The real editor window: KIVARA.vst3 loaded through JUCE's VST3 hosting (kivara-editor-window)
# under Xvfb with a window manager, its page drawn by WebKitGTK from the plug-in's loopback server.
# Takes screenshots until the page's colours show (or time runs out), keeps the last one, and
# checks it shows the page, not a blank view or the generic editor. Then clicks Fūrin: the page
# shows the processor's value again 400 ms after its own change, so the button stays lit only if
# the click went page -> editor -> processor and back.
# Usage: editor-window.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir>
# Exits 77 (skipped) when Xvfb, twm or ImageMagick is missing, or no empty network namespace can
# be had: the page links an outside font stylesheet, and no packet of ours may leave loopback.
set -euo pipefail

tool=$1 bundle=$2 artifacts=$3

skip() { echo "editor-window: SKIPPED: $*"; exit 77; }

for program in Xvfb twm import convert xdotool; do
  command -v "$program" >/dev/null || skip "$program is missing (tools/install-deps.sh installs it)"
done

if [[ -z ${KIVARA_WINDOW_NETNS:-} ]]; then
  export KIVARA_WINDOW_NETNS=1
  inner='ip link set lo up && exec bash "$0" "$@"'
  if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
    exec unshare --net bash -c "$inner" "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net bash -c "$inner" "$0" "$@"
  fi
  skip "no empty network namespace here"
fi

mkdir -p "$artifacts"
shot="$artifacts/editor-window.png"
log="$artifacts/editor-window.log"
rm -f "$shot" "$log"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

display=""
for n in $(seq 91 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=":$n"; break; fi
done
[[ -n $display ]] || { echo "editor-window: no free X display number"; exit 1; }
export DISPLAY=$display

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [[ -e /tmp/.X11-unix/X${display#:} ]] && break
  sleep 0.1
done

# JUCE 7.0.5 windows abort with BadAtom when no window manager runs.
twm >/dev/null 2>&1 &
pids+=($!)
sleep 1

"$tool" "$bundle" 120 >"$log" 2>&1 &
host=$!
pids=("$host" "${pids[@]}")

for _ in $(seq 300); do
  grep -q '^shown' "$log" && break
  kill -0 "$host" 2>/dev/null || { cat "$log"; echo "editor-window: the host ended early"; exit 1; }
  sleep 0.1
done
grep -q '^shown KIVARA 600x660' "$log" || { cat "$log"; echo "editor-window: no 600x660 KIVARA editor"; exit 1; }

# Pixels of exactly these colours, by name.
count() { convert "${2:-$shot}" -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:; }

declare -A want=(
  [accent]='#5cc8ee'     # pressed buttons, knob arcs, the name
  [knob]='#102a42'       # knob bodies
  [chassis]='#0b1928'    # panels
  [well]='#081421'       # the scene and the fields
)
declare -A got=()
ok=0
for _ in $(seq 30); do
  sleep 1
  import -window root "$shot"
  ok=1
  for name in "${!want[@]}"; do
    got[$name]=$(count "${want[$name]}")
    (( got[$name] >= 200 )) || ok=0
  done
  ((ok)) && break
done

background=$(count '#060d17')
echo "editor-window: screenshot $shot"
for name in accent knob chassis well; do echo "  $name ${want[$name]}: ${got[$name]} pixels"; done
echo "  background #060d17: $background pixels"

furin_shot="$artifacts/editor-window-furin.png"
lit=0
if ((ok)); then
  for _ in $(seq 50); do grep -q '^editor at' "$log" && break; sleep 0.1; done
  read -r x y < <(sed -n 's/^editor at \(-\?[0-9]*\) \(-\?[0-9]*\)$/\1 \2/p' "$log")
  before=$(count '#5cc8ee')
  xdotool mousemove $((x + 541)) $((y + 31)) click 1   # the Fūrin button, top right of the page
  sleep 1.5
  import -window root "$furin_shot"
  after=$(count '#5cc8ee' "$furin_shot")
  echo "  accent after clicking Fūrin: $after pixels (before: $before); screenshot $furin_shot"
  (( after > before + 1000 )) && lit=1
fi

kill -TERM "$host"
wait "$host" || { cat "$log"; echo "editor-window: the host did not end cleanly"; exit 1; }
grep -q '^closed' "$log" || { cat "$log"; echo "editor-window: the host did not close the plug-in"; exit 1; }

if ((ok == 0)); then
  cat "$log"
  echo "editor-window: the page was not drawn"
  exit 1
fi
if ((lit == 0)); then
  echo "editor-window: Fūrin did not stay on: the click did not reach the processor and come back"
  exit 1
fi
echo "editor-window: 1 passed, 0 failed"
