#!/usr/bin/env bash
# When the host dies, nothing it started outlives it. The built KIVARA.vst3 in a JUCE VST3 host
# under Xvfb and twm, its editor open and the page drawn; every process below the host is noted
# while it runs (by pid and start time, and by the host's session), then the host gets SIGKILL,
# as in a crash. Then none of them may run on (a zombie has ended): the test waits until the last
# has ended, and fails if one still runs 30 s later, far beyond the helper's own end (it notices the
# host's death at once and ends WebKit's processes and itself within some 100 ms); it prints how
# long they took. The X server stays up: a view must notice its host is gone without losing its
# display. Whatever is left is killed.
# Usage: editor-window-kill.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir>
set -euo pipefail

name=editor-window-kill
source "$(dirname "$0")/session.sh"
enter_empty_network "$@"
start_session "$1" "$2" "$3"
start_host

open_editor 1
wait_for_page "$artifacts/$name.png"
# The page is drawn, so the view helper and the WebKit processes that draw it all run now.
track_host_processes
names=$(for pid in "${!seen[@]}"; do printf '%s ' "$(cat /proc/"$pid"/comm 2>/dev/null || echo "$pid-ended")"; done)
note "processes the host started: ${#seen[@]} ($names)"
[[ $names == *kivara-webview* && $names == *WebKitWebProces* ]] || fail "the view helper and WebKit's web process were not seen below the host"

kill -KILL "$host"
killed_at=$(uptime_seconds)
wait "$host" 2>/dev/null || true
host_reaped

for _ in $(seq 300); do
  left=$(still_running)
  [[ -z $left ]] && break
  sleep 0.1
done
if [[ -z $left ]]; then
  note "everything the host started ended $(awk -v a="$killed_at" -v b="$(uptime_seconds)" 'BEGIN {printf "%.2f", b - a}') s after it was killed"
else
  note "still running 30 s after the host was killed:"
  ps -o pid=,ppid=,stat=,pcpu=,etime=,args= -p "$(echo $left | tr ' ' ',')" | cut -c1-160 | sed 's/^/  /'
  fail "$(echo "$left" | wc -w) processes that the host started outlived it"
fi
check_window_manager
note "1 passed, 0 failed"
