#!/usr/bin/env bash
# The real editor window: KIVARA.vst3 loaded through JUCE's VST3 hosting (kivara-editor-window)
# under Xvfb and twm. Checks that the page is drawn (its colours on the screen, not a blank view
# or the generic editor), waits until the window manager has placed the window and the window
# shows the 600x660 editor with the page's header row laid out, then clicks Fūrin: the page shows
# the processor's value again 400 ms after its own change, so the button stays lit only if the
# click went page -> editor -> processor and back; the host must see the parameter on too. Keeps
# the screenshots in the artifacts folder. Then the keyboard: a click on the Speed knob gives it the
# focus, and Up keys raise it, pressed with the pointer over the page and with the pointer on the
# window's title bar (the editor keeps the keyboard focus and hands such keys on to the page).
# Usage: editor-window.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir> [--gtk2]
#   --gtk2: the host has loaded and initialised GTK2 before it opens the editor, as Ardour's GUI has.
# Fails when no window manager runs; exits 77 (skipped) when a program or an empty network
# namespace is missing (see session.sh).
set -euo pipefail

name=editor-window
[[ ${4:-} == --gtk2 ]] && name=editor-window-gtk2
source "$(dirname "$0")/session.sh"
enter_empty_network "$@"
start_session "$1" "$2" "$3"
start_host ${4:+"$4"}

open_editor 1
shot="$artifacts/$name.png"
wait_for_page "$shot"
settle_window
note "editor at $editor_x $editor_y"

# The click goes to the header row, which must be laid out: the Wind button, lit by default, shows
# in the strip 17..45 px below the page's top, right of x 340, with Fūrin as its right neighbour.
# While the web view settles its size, the page can show for a while with a taller header.
header="260x28+$((editor_x + 340))+$((editor_y + 17))"
steady=0
for _ in $(seq 60); do
  import -window root "$shot"
  before=$(count '#5cc8ee' "$shot" "$header")
  if ((before >= 1000)); then ((++steady >= 2)) && break; else steady=0; fi
  sleep 0.5
done
((steady >= 2)) || fail "the header row is not where the page puts it (accent pixels in the strip: $before; screenshot $shot)"

ask_value furin
[[ $value == 0 ]] || fail "Fūrin is on before the click"
click_page 541 31 # the Fūrin button, top right of the page

# The page's own change shows for 400 ms; after that only the processor's value can keep it lit.
furin_shot="$artifacts/$name-furin.png"
lit=0
for _ in $(seq 10); do
  sleep 1
  import -window root "$furin_shot"
  after=$(count '#5cc8ee' "$furin_shot" "$header")
  ((after > before + 1000)) && { lit=1; break; }
done
note "accent in the header row after clicking Fūrin: $after pixels (before: $before); screenshot $furin_shot"
ask_value furin
note "the host sees furin = $value"
furin=$value

# The click on the knob opens and closes a gesture and moves nothing; each Up key adds 2 % of the
# knob's range, 0.4 m/s, to the default 4 m/s. The host's value of Speed is (m/s / 20) ^ 0.6.
speed() { awk -v v="$1" 'BEGIN {printf "%.6f", (v / 20) ^ 0.6}'; }
wait_for_value speed "$(speed 4)" "Speed is not at its default before the keys"
click_page 73 552 # the Speed knob, bottom left
xdotool key Up Up Up
wait_for_value speed "$(speed 5.2)" "three Up keys with the pointer over the page did not reach the focused Speed knob"
xdotool mousemove $((editor_x + 300)) $((editor_y - 10))
xdotool key Up Up
wait_for_value speed "$(speed 6)" "two Up keys with the pointer on the title bar did not reach the focused Speed knob"
note "keys reach the page with the pointer over it and on the title bar"
check_window_manager

send quit
wait "$host" || { cat "$log"; fail "the host did not end cleanly"; }
host_reaped
grep -q '^closed' "$log" || { cat "$log"; fail "the host did not close the plug-in"; }

((lit)) || fail "Fūrin did not stay on: the click did not reach the processor and come back"
[[ $furin == 1 ]] || fail "the page showed Fūrin on but the host sees $furin"
note "1 passed, 0 failed"
