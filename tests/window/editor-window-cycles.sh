#!/usr/bin/env bash
# Opening and closing the real editor window leaves the host as it was. The built KIVARA.vst3 in a
# JUCE VST3 host under Xvfb and twm: one warm-up cycle, then KIVARA_WINDOW_CYCLES (default 5)
# cycles, each showing the drawn page for 3 s. After every close the host's descriptors and
# threads come back to their count after the warm-up (what the host's and the plug-in's
# frameworks set up once may stay) and the host has no child process left, zombies included.
# While the editor is open, neither the host nor anything it started listens on a TCP port, and
# the editor adds at most 5 % of a core to the host's CPU: the host's share over the 3 s the page
# is shown, less its share over 3 s right after the close (the audio it renders, and whatever the
# machine's load adds to it), averaged over the cycles. Also prints the CPU share of what the host
# started (the view's processes) while the page is shown, and how long each open (creating the
# editor and showing it) and each close held the host's message thread, as the host measured it:
# the editor's aim is a few milliseconds, 50 ms at most, which a busy machine can miss, so the test
# fails only beyond 2 s, where a host has visibly frozen.
# With KIVARA_HUNG_SESSION_BUS=1 the host's session bus (DBUS_SESSION_BUS_ADDRESS) is a socket that
# accepts connections and never answers, as in a hung desktop session: opening must not wait on it.
# Usage: editor-window-cycles.sh <kivara-editor-window> <KIVARA.vst3> <artifacts dir>
set -euo pipefail

name=editor-window-cycles
[[ ${KIVARA_HUNG_SESSION_BUS:-0} == 1 ]] && name=editor-window-cycles-hung-bus
source "$(dirname "$0")/session.sh"
enter_empty_network "$@"
start_session "$1" "$2" "$3"
if [[ $name == *hung-bus ]]; then
  # A session bus that takes every connection and never says a word.
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])' "$work/bus" &
  started+=($!)
  for _ in $(seq 100); do [[ -S $work/bus ]] && break; sleep 0.1; done
  [[ -S $work/bus ]] || fail "the silent session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  note "the host's session bus accepts connections and never answers ($DBUS_SESSION_BUS_ADDRESS)"
fi
start_host

cycles=${KIVARA_WINDOW_CYCLES:-5}
shown_seconds=3
cpu_ceiling=5
held_ceiling_ms=2000

# held <open|close>: the milliseconds the host's last open or close held its message thread.
held() { sed -n "s/^$1 held the message thread \([0-9.]*\) ms$/\1/p" "$log" | tail -1; }

# What the host holds: descriptors, threads, child processes (zombies too).
snapshot() { echo "$(fd_count "$host") descriptors, $(thread_count "$host") threads, $(children "$host" | wc -l) children"; }

# settle_host <expected>: the host's counts come back to the expected ones (10 s at most: what a
# closed view leaves may take a moment to end and be reaped). Prints what it found.
settle_host() {
  local now _
  for _ in $(seq 100); do
    now=$(snapshot)
    [[ $now == "$1" ]] && break
    sleep 0.1
  done
  echo "$now"
}

# quiet_snapshot: the host's counts once it has no child and they have stayed the same for a second
# (30 s at most). The plug-in checks its view helper on a thread of its own when it is loaded, and
# reaps a closed view's helper on another: neither belongs in the count everything comes back to.
quiet_snapshot() {
  local now previous="" same=0 _
  for _ in $(seq 300); do
    now=$(snapshot)
    if [[ $now == "$previous" && $now == *" 0 children" ]]; then
      ((++same >= 10)) && break
    else
      same=0
    fi
    previous=$now
    sleep 0.1
  done
  echo "$now"
}

before=$(quiet_snapshot)
note "before the first open: $before"

failures=()
open_cpu=0 closed_cpu=0 view_total=0
sum() { awk -v a="$1" -v b="$2" 'BEGIN {print a + b}'; }
opens=() closes=()
for cycle in $(seq 0 "$cycles"); do
  open_editor $((cycle + 1))
  opened=$(held open)
  wait_for_page "$artifacts/$name.png"
  listening=$(listening_tcp "$host" $(descendants "$host"))
  read -r cpu view_cpu < <(cpu_shares "$shown_seconds" "$host" $(descendants "$host"))
  check_window_manager
  close_editor
  closed_in=$(held close)
  note "cycle $cycle: the open held the host's message thread ${opened} ms, the close ${closed_in} ms"
  opens+=("$opened") closes+=("$closed_in")
  for pair in "open $opened" "close $closed_in"; do
    read -r what ms <<<"$pair"
    awk -v m="$ms" -v c="$held_ceiling_ms" 'BEGIN {exit !(m <= c)}' ||
      failures+=("in cycle $cycle the $what held the host's message thread $ms ms, more than $held_ceiling_ms ms")
  done

  if ((cycle == 0)); then
    baseline=$(quiet_snapshot)
    note "warm-up: host CPU open ${cpu} % of a core (what it started: ${view_cpu} %); closed: $baseline"
  else
    after=$(settle_host "$baseline")
    read -r closed _ < <(cpu_shares "$shown_seconds" "$host")
    open_cpu=$(sum "$open_cpu" "$cpu") closed_cpu=$(sum "$closed_cpu" "$closed") view_total=$(sum "$view_total" "$view_cpu")
    note "cycle $cycle: host CPU open ${cpu} %, closed ${closed} % of a core (what it started, open: ${view_cpu} %); closed: $after"
    [[ $after == "$baseline" ]] || failures+=("after cycle $cycle the host holds $after, not $baseline")
  fi
  [[ -z $listening ]] || failures+=("while open in cycle $cycle these listen on TCP (pid, address:port): $(echo $listening)")
  [[ -z $(children "$host") ]] || failures+=("after cycle $cycle the host still has children: $(children "$host" | tr '\n' ';')")
done

read -r mean_open mean_closed added mean_view < <(awk -v o="$open_cpu" -v c="$closed_cpu" -v v="$view_total" -v n="$cycles" \
  'BEGIN {printf "%.1f %.1f %.1f %.1f\n", o / n, c / n, (o - c) / n, v / n}')
note "host CPU: ${mean_open} % of a core with the editor open, ${mean_closed} % closed (${cycles} x ${shown_seconds} s each): the editor adds ${added} % (at most ${cpu_ceiling} %)"
note "what the host started used ${mean_view} % of a core while the page was shown (printed only)"
note "the host's message thread held by each open: ${opens[*]} ms; by each close: ${closes[*]} ms (warm-up first)"
awk -v a="$added" -v c="$cpu_ceiling" 'BEGIN {exit !(a <= c)}' ||
  failures+=("the open editor added ${added} % of a core to the host's CPU, more than ${cpu_ceiling} %")

if ((${#failures[@]})); then
  note "descriptors the host holds now:"
  find "/proc/$host/fd" -mindepth 1 -maxdepth 1 -printf '  %f -> %l\n' | sort -n
  note "threads: $(cat /proc/"$host"/task/*/comm | sort | uniq -c | awk '{printf "%s x%s, ", $2, $1}')"
fi

send quit
wait "$host" || { cat "$log"; fail "the host did not end cleanly"; }
host_reaped

if ((${#failures[@]})); then
  for failure in "${failures[@]}"; do echo "$name: FAILED: $failure"; done
  exit 1
fi
note "1 passed, 0 failed"
