#!/usr/bin/env bash
# A view helper that dies never takes the host down, even a host whose X error handler ends the
# process: GTK 2's own, as in Ardour's GUI (kivara-editor-window --gtk2 --fatal-x-errors). The
# built KIVARA.vst3 under Xvfb and twm, the page drawn; then `kill -9` of kivara-webview. The host
# has dealt with the death once its window shows the note that the page cannot be shown; it must
# still run and answer then, and go on doing so while the editor is closed and opened again, which
# starts a new helper and shows the page again.
# Usage: editor-window-helper-kill.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir>
set -euo pipefail

name=editor-window-helper-kill
source "$(dirname "$0")/session.sh"
enter_empty_network "$@"
start_session "$1" "$2" "$3"
start_host --gtk2 --fatal-x-errors
grep -q '^x errors go to .*/libgdk-x11-2\.0\.so' "$log" || { cat "$log"; fail "GTK 2's own X error handler is not the host's"; }

# The view helper below the host (its checking run has ended by the time the page shows).
view_helper() {
  local pid
  for pid in $(descendants "$host"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == kivara-webview ]]; then echo "$pid"; fi
  done | head -1
}

note_colour='#8fb3c8' # the note's text

open_editor 1
wait_for_page "$artifacts/$name.png"
settle_window
helper=$(view_helper)
[[ -n $helper ]] || fail "no kivara-webview runs below the host"

kill -KILL "$helper"
note "killed the view helper ($helper)"

# The note's text shows in the editor and none of the page's accent is left there.
editor_area="${editor_size}+${editor_x}+${editor_y}"
shot="$artifacts/$name-note.png"
for _ in $(seq 60); do
  kill -0 "$host" 2>/dev/null || { cat "$log"; fail "the host ended after the view helper was killed"; }
  import -window root "$shot"
  text=$(count "$note_colour" "$shot" "$editor_area")
  accent=$(count '#5cc8ee' "$shot" "$editor_area")
  ((text >= 50 && accent == 0)) && break
  sleep 0.5
done
note "screenshot $shot: $text pixels of the note's text, $accent of the page's accent in the editor"
((text >= 50 && accent == 0)) || { cat "$log"; fail "the window does not show the note after the view helper was killed"; }

ask_value speed # the host's message thread answers
check_window_manager

close_editor
open_editor 2
wait_for_page "$artifacts/$name-again.png"
again=$(view_helper)
[[ -n $again && $again != "$helper" ]] || fail "opening the editor again started no new view helper"

send quit
wait "$host" || { cat "$log"; fail "the host did not end cleanly"; }
host_reaped
grep -q '^closed' "$log" || { cat "$log"; fail "the host did not close the plug-in"; }
if grep -q 'X Window System error' "$log"; then cat "$log"; fail "the host reported an X error"; fi
note "1 passed, 0 failed"
