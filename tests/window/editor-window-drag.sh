#!/usr/bin/env bash
# A knob dragged while the host is busy ends where the same drag ends on a free host, and its
# gesture ends. The built KIVARA.vst3 under Xvfb and twm, through the real view helper and
# channel: the Speed knob is dragged with real pointer motion (xdotool: 400 moves of one pixel, 3 up
# and 2 down in turn, 80 px up in all, one every 20 ms), once on a free message thread and once while
# the host's message thread is held (kivara-editor-window's "hold") from before the drag until the
# page has drawn the knob at the drag's end; then released. Both times the host must see the
# gesture begin and end as often, and the same value. Every wait is for an outcome: the host's
# answers, and the knob's value as the page writes it on the screen at the start and at the end.
# Usage: editor-window-drag.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir>
set -euo pipefail

name=editor-window-drag
source "$(dirname "$0")/session.sh"
enter_empty_network "$@"
start_session "$1" "$2" "$3"
start_host

open_editor 1
wait_for_page "$artifacts/$name.png"
settle_window

knob_x=73 knob_y=552                                # the Speed knob's centre on the page
value_area="80x18+$((editor_x + 33))+$((editor_y + 588))" # the value the page writes below it
speed() { awk -v v="$1" 'BEGIN {printf "%.6f", (v / 20) ^ 0.6}'; } # the host's value for m/s

# wait_for_knob <reference image> <what failed>: until the page writes the knob's value as in the reference.
wait_for_knob() {
  local shot="$work/knob.png" _
  for _ in $(seq 120); do
    import -window root -crop "$value_area" +repage "$shot"
    [[ $(compare -metric AE "$shot" "$1" null: 2>&1 || true) == 0 ]] && return 0
    kill -0 "$host" 2>/dev/null || { cat "$log"; fail "the host ended"; }
    sleep 0.25
  done
  cp "$shot" "$artifacts/$name-knob-wrong.png"
  fail "$2 (the value as the page wrote it: $artifacts/$name-knob-wrong.png)"
}

# gestures: "<begins> <ends>" of Speed's host gesture so far.
gestures() { echo "$(grep -c '^gesture speed begin' "$log" || true) $(grep -c '^gesture speed end' "$log" || true)"; }

# The drag, in one xdotool run: press on the knob, the moves, release.
moves=()
for _ in $(seq 80); do
  for step in -1 -1 -1 1 1; do moves+=(mousemove_relative -- 0 "$step" sleep 0.02); done
done
drag() {
  xdotool mousemove $((editor_x + knob_x)) $((editor_y + knob_y)) mousedown 1 "${moves[@]}" mouseup 1
}

# Speed at 4 m/s, in the host and on the page.
send "set speed 4"
wait_for_value speed "$(speed 4)" "the host did not set Speed to 4 m/s"
start_knob="$artifacts/$name-knob-start.png"
import -window root -crop "$value_area" +repage "$start_knob"

drag
for _ in $(seq 100); do
  read -r begins ends < <(gestures)
  ((begins > 0 && begins == ends)) && break
  sleep 0.2
done
((begins > 0 && begins == ends)) || fail "on a free message thread the host saw $begins gesture begins and $ends ends"
ask_value speed
free=$value
wait_for_value speed "$free" "Speed did not stay where the free drag left it"
end_knob="$artifacts/$name-knob-end.png"
import -window root -crop "$value_area" +repage "$end_knob"
note "on a free message thread the drag left Speed at $free ($begins gestures begun and ended)"
[[ $free != "$(speed 4)" ]] || fail "the drag did not move Speed"

send "set speed 4"
wait_for_value speed "$(speed 4)" "the host did not set Speed back to 4 m/s"
wait_for_knob "$start_knob" "the page did not show Speed back at 4 m/s"

before=$(gestures)
send hold
wait_for_line '^holding' 1 30 "the host did not hold its message thread"
drag
wait_for_knob "$end_knob" "while the host was held the page did not show the value at the drag's end"
send release
wait_for_line '^released after' 1 30 "the host did not come back"
note "the host's message thread was held $(sed -n 's/^released after \([0-9]*\) ms$/\1/p' "$log") ms"

read -r begins0 ends0 <<<"$before"
for _ in $(seq 100); do
  read -r begins ends < <(gestures)
  ((begins > begins0 && begins - begins0 == ends - ends0)) && break
  sleep 0.2
done
ask_value speed
note "with the message thread held the drag left Speed at $value ($((begins - begins0)) gestures begun, $((ends - ends0)) ended)"
((begins > begins0)) || fail "the host saw no gesture begin while it was held"
((begins - begins0 == ends - ends0)) || fail "the host saw $((begins - begins0)) gesture begins and $((ends - ends0)) ends: a knob stays held"
wait_for_value speed "$free" "the drag made while the host was held did not end where the same drag ends on a free host"

send quit
wait "$host" || { cat "$log"; fail "the host did not end cleanly"; }
host_reaped
note "1 passed, 0 failed"
