# Sourced by the window tests. Everything runs as a user would see it: an X server (Xvfb), a
# window manager that has been seen managing a window, and the built KIVARA.vst3 in a JUCE VST3
# host (kivara-editor-window --commands) that opens and closes the editor when told. Nothing here
# depends on how the editor builds its view: the host's window is the one it names, the page is
# found by its colours on the screen, and what the host starts is found in its process tree.
#
# The sourcing script sets `name` (its prefix in messages) and calls, in this order:
#   enter_empty_network "$@"; start_session <tool> <bundle> <artifacts dir>; start_host [--gtk2]
# Fails when no window manager runs (twm missing included). Exits 77 (skipped) when another program
# is missing or no empty network namespace can be had: the page links an outside font stylesheet,
# and no packet of ours may leave loopback.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

note() { echo "$name: $*"; }
fail() { echo "$name: FAILED: $*"; exit 1; }
skip() { echo "$name: SKIPPED: $*"; exit 77; }

# Runs the calling script again inside an empty network namespace with only loopback up.
enter_empty_network() {
  [[ -n ${KIVARA_WINDOW_NETNS:-} ]] && return 0
  export KIVARA_WINDOW_NETNS=1
  local inner='ip link set lo up && exec bash "$0" "$@"'
  if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
    exec unshare --net bash -c "$inner" "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net bash -c "$inner" "$0" "$@"
  fi
  skip "no empty network namespace here"
}

started=()        # what this script started, the host first: ended at exit
host="" commands="" work=""
declare -A seen=() # every process the host started, seen while it ran: pid -> start time

cleanup() {
  if [[ -n $commands ]]; then exec {commands}>&-; fi
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  local left
  left=$(still_running)
  if [[ -n $left ]]; then
    note "ending what the host left running: $(echo $left)"
    for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [[ -n $work ]]; then rm -rf "$work"; fi
}

# start_session <tool> <bundle> <artifacts dir>: X server and window manager, checked.
start_session() {
  tool=$1 bundle=$2 artifacts=$3
  local program
  for program in Xvfb import convert xdotool xev xwininfo setsid; do
    command -v "$program" >/dev/null || skip "$program is missing (tools/install-deps.sh installs it)"
  done
  mkdir -p "$artifacts"
  work=$(mktemp -d)
  log="$artifacts/$name.log"
  rm -f "$log" "$artifacts/$name"*.png
  trap cleanup EXIT
  trap 'exit 143' TERM INT HUP
  trap '' PIPE

  # The server picks a free display itself: other test runs may be starting theirs right now.
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  started+=($!)
  local _
  for _ in $(seq 300); do
    grep -q '^[0-9]' "$work/display" 2>/dev/null && break
    kill -0 "${started[-1]}" 2>/dev/null || fail "Xvfb ended at once: $(tail -3 "$work/xvfb.log")"
    sleep 0.1
  done
  grep -q '^[0-9]' "$work/display" || fail "Xvfb did not start within 30 s"
  export DISPLAY=":$(head -1 "$work/display")"

  start_window_manager
}

# JUCE's windows end with BadAtom where no window manager runs, so the test makes sure one does:
# a probe window must be reparented into a frame before the host starts.
start_window_manager() {
  local -a manager
  read -r -a manager <<<"${KIVARA_WINDOW_MANAGER:-twm -f $here/twmrc}"
  command -v "${manager[0]}" >/dev/null ||
    fail "no window manager runs: ${manager[0]} is missing (tools/install-deps.sh installs twm and its fonts)"
  "${manager[@]}" >"$work/wm.log" 2>&1 &
  wm=$!
  started+=("$wm")

  xev -name kivara-wm-probe -event structure >"$work/probe.log" 2>&1 &
  local probe=$! _
  for _ in $(seq 300); do
    grep -q '^ReparentNotify' "$work/probe.log" && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true

  kill -0 "$wm" 2>/dev/null ||
    fail "no window manager runs: '${manager[*]}' ended at once ($(grep -v 'is lacking' "$work/wm.log" | tail -2 | tr '\n' ' ')); tools/install-deps.sh installs twm and the fonts it needs"
  grep -q '^ReparentNotify' "$work/probe.log" ||
    fail "no window manager runs: '${manager[*]}' did not manage a probe window within 30 s"
}

check_window_manager() {
  kill -0 "$wm" 2>/dev/null || fail "the window manager ended while the test ran: $(tail -2 "$work/wm.log" | tr '\n' ' ')"
}

# start_host [tool options]: the host in a session of its own (so that whatever it starts can be
# found by its session too), taking commands from a pipe; returns once the plug-in renders.
start_host() {
  mkfifo "$work/commands"
  setsid "$tool" "$bundle" 600 --commands "$@" <"$work/commands" >"$log" 2>&1 &
  host=$!
  started=("$host" "${started[@]}")
  exec {commands}>"$work/commands"
  wait_for_line '^ready' 1 60 "the host did not load the plug-in"
  [[ $(ps -o sid= -p "$host" | tr -d ' ') == "$host" ]] || fail "the host is not in a session of its own"
}

# After the host has been waited for: its pid is no longer ours to signal.
host_reaped() { started=("${started[@]:1}"); }

send() {
  kill -0 "$host" 2>/dev/null || { cat "$log"; fail "the host ended early"; }
  echo "$1" >&"$commands"
}

# wait_for_line <pattern> <count> <seconds> <what failed>: the host's log has count such lines.
wait_for_line() {
  local _
  for _ in $(seq $(($3 * 10))); do
    (($(grep -c -- "$1" "$log" || true) >= $2)) && return 0
    kill -0 "$host" 2>/dev/null || { cat "$log"; fail "the host ended early: $4"; }
    track_host_processes
    sleep 0.1
  done
  cat "$log"
  fail "$4"
}

# open_editor <count>: sends "open" and waits for the count-th window; sets window, editor_dx/dy.
open_editor() {
  send open
  wait_for_line '^shown' "$1" 60 "no editor window opened"
  grep '^shown' "$log" | tail -1 | grep -q '^shown KIVARA 600x660$' || { cat "$log"; fail "no 600x660 KIVARA editor"; }
  editor_size=600x660
  read -r window editor_dx editor_dy < <(sed -n 's/^window \([0-9]*\) editor \(-\?[0-9]*\) \(-\?[0-9]*\)$/\1 \2 \3/p' "$log" | tail -1)
  [[ -n $window ]] || { cat "$log"; fail "the host did not name its window"; }
}

close_editor() {
  local closed
  closed=$(grep -c '^editor closed' "$log" || true)
  send close
  wait_for_line '^editor closed' $((closed + 1)) 60 "the editor window did not close"
}

# Where the window is on the screen and its size (as "x y wxh"), once mapped: the X server's
# answer, not the host's.
window_geometry() {
  xwininfo -id "$window" 2>/dev/null | awk '/Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4}
    /^ *Width:/ {w = $2} /^ *Height:/ {h = $2} /Map State: IsViewable/ {v = 1} END {if (v) print x, y, w "x" h}'
}

# Waits until the window manager has reparented the host's window into its frame and the window
# has stayed at one place for five reads in a row, a quarter of a second apart (JUCE may still move
# it once when it learns of the frame); then the window must show the editor at the size it opened
# with. Sets editor_x, editor_y (screen pixels).
settle_window() {
  local root parent at previous="" same=0 _
  root=$(xwininfo -root | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
  for _ in $(seq 120); do
    check_window_manager
    parent=$(xwininfo -tree -id "$window" 2>/dev/null | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    at=$(window_geometry)
    if [[ -n $parent && $parent != "$root" && -n $at && $at == "$previous" ]]; then
      ((++same >= 4)) && break
    else
      same=0
    fi
    previous=$at
    track_host_processes
    sleep 0.25
  done
  ((same >= 4)) || fail "the window never settled (parent ${parent:-none}, root $root, at ${at:-unmapped})"
  settled_at=$at
  local size
  read -r editor_x editor_y size <<<"$at"
  [[ $size == "$((${editor_size%x*} + editor_dx))x$((${editor_size#*x} + editor_dy))" ]] ||
    fail "the window is $size on the screen, not the ${editor_size} editor it opened with"
  editor_x=$((editor_x + editor_dx)) editor_y=$((editor_y + editor_dy))
}

# click_page <x> <y>: clicks at a point of the page, and checks that the window had not moved.
click_page() {
  xdotool mousemove $((editor_x + $1)) $((editor_y + $2)) click 1
  [[ $(window_geometry) == "$settled_at" ]] || fail "the window moved from $settled_at to $(window_geometry) while the test clicked"
}

# Pixels of exactly this colour in a screenshot, or in a part of it:
# count <colour> <file> [<w>x<h>+<x>+<y> on the screen].
count() {
  convert "$2" ${3:+-crop "$3" +repage} -fill black +opaque "$1" -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}

declare -A page_colours=(
  [accent]='#5cc8ee'  # pressed buttons, knob arcs, the name
  [knob]='#102a42'    # knob bodies
  [chassis]='#0b1928' # panels
  [well]='#081421'    # the scene and the fields
)

# wait_for_page <screenshot>: takes screenshots until the page's colours all show (30 s at most).
wait_for_page() {
  local shot=$1 colour ok _
  declare -g -A got=()
  for _ in $(seq 30); do
    sleep 1
    track_host_processes
    import -window root "$shot"
    ok=1
    for colour in "${!page_colours[@]}"; do
      got[$colour]=$(count "${page_colours[$colour]}" "$shot")
      ((got[$colour] >= 200)) || ok=0
    done
    ((ok)) && break
  done
  note "screenshot $shot: $(for c in accent knob chassis well; do printf '%s %s ' "$c" "${got[$c]}"; done)pixels"
  ((ok)) || { cat "$log"; fail "the page was not drawn: $(count '#ffffff' "$shot") white pixels, $(count '#060d17' "$shot") of the page's background"; }
}

# ask_value <ID>: sets `value` to the parameter's value (normalised) as the host sees it.
ask_value() {
  local asked
  asked=$(grep -c "^value $1 " "$log" || true)
  send "value $1"
  wait_for_line "^value $1 " $((asked + 1)) 30 "the host did not answer for $1"
  value=$(grep "^value $1 " "$log" | tail -1 | cut -d' ' -f3)
}

# wait_for_value <ID> <normalised value> <what failed>: asks the host until it sees the parameter at
# that value (to four decimals), 20 s at most.
wait_for_value() {
  local _
  for _ in $(seq 100); do
    ask_value "$1"
    awk -v v="$value" -v e="$2" 'BEGIN {d = v - e; exit !(d < 1e-4 && d > -1e-4)}' && return 0
    sleep 0.2
  done
  fail "$3 (the host sees $1 = $value, not $2)"
}

# The processes below the host, one pid a line.
descendants() {
  ps -eo pid=,ppid= | awk -v root="$1" '{parent[$1] = $2}
    END {for (p in parent) {x = p; for (n = 0; n < 64 && (x in parent); n++) {if (parent[x] == root) {print p; break} x = parent[x]}}}'
}

# A process's start time (clock ticks after boot), which tells it from a later one with its pid.
# Each of these reads /proc, where a process may end at any moment: it then answers nothing.
start_time() { { sed 's/.*) //' "/proc/$1/stat" | awk '{print $20}'; } 2>/dev/null || true; }
process_state() { { sed 's/.*) //' "/proc/$1/stat" | awk '{print $1}'; } 2>/dev/null || true; }

# Remembers every process below the host and in its session, while it runs.
track_host_processes() {
  [[ -n $host ]] || return 0
  local pid
  for pid in $(descendants "$host") $(ps -eo pid=,sid= | awk -v s="$host" '$2 == s && $1 != s {print $1}'); do
    if [[ -z ${seen[$pid]:-} ]]; then seen[$pid]=$(start_time "$pid"); fi
  done
}

# The processes the host started that still run (zombies have ended: they only wait to be
# reaped), by the pids seen and by the host's session.
still_running() {
  [[ -n $host ]] || return 0
  local pid
  {
    for pid in "${!seen[@]}"; do
      if [[ -n ${seen[$pid]} && $(start_time "$pid") == "${seen[$pid]}" ]]; then echo "$pid"; fi
    done
    ps -eo pid=,sid= | awk -v s="$host" '$2 == s && $1 != s {print $1}'
  } | sort -un | while read -r pid; do
    state=$(process_state "$pid")
    if [[ -n $state && $state != Z ]]; then echo "$pid"; fi
  done
}

# Listening TCP sockets of these processes: "<pid> <local address>:<port>" a line (IPv6 addresses
# in /proc's hex).
listening_tcp() {
  local pid
  for pid in "$@"; do
    local inodes
    inodes=$({ find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' || true; } 2>/dev/null |
      sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
    [[ -n $inodes ]] || continue
    { cat "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" || true; } 2>/dev/null |
      awk -v pid="$pid" -v inodes=" $inodes" '$4 == "0A" && index(inodes, " " $10 " ") {print pid, $2}' |
      while read -r pid address; do
        local ip=${address%:*}
        ((${#ip} == 8)) && ip=$(printf '%d.%d.%d.%d' "0x${ip:6:2}" "0x${ip:4:2}" "0x${ip:2:2}" "0x${ip:0:2}")
        echo "$pid $ip:$((16#${address#*:}))"
      done
  done
}

fd_count() { { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 || true; } 2>/dev/null | wc -l; }
thread_count() { { find "/proc/$1/task" -mindepth 1 -maxdepth 1 || true; } 2>/dev/null | wc -l; }
children() { ps -o pid=,stat=,comm= --ppid "$1" || true; }

# CPU time a process has used, in clock ticks (all its threads, ended ones too); nothing once ended.
cpu_ticks() { { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; } 2>/dev/null || true; }
uptime_seconds() { cut -d' ' -f1 /proc/uptime; }

# cpu_shares <seconds> <pid>...: the share of one core (in percent) that the first process used over
# that time, then the sum of the others' shares (those that ran all the time), as "first others".
cpu_shares() {
  local seconds=$1 pid up0 up1 first="" others=0
  shift
  local -A ticks=()
  up0=$(uptime_seconds)
  for pid; do ticks[$pid]=$(cpu_ticks "$pid"); done
  sleep "$seconds"
  up1=$(uptime_seconds)
  for pid; do
    local now
    now=$(cpu_ticks "$pid")
    if [[ -z $first ]]; then
      first=$((now - ticks[$pid]))
    elif [[ -n $now && -n ${ticks[$pid]} ]]; then
      others=$((others + now - ticks[$pid]))
    fi
  done
  awk -v f="$first" -v o="$others" -v hz="$(getconf CLK_TCK)" -v t="$(awk -v a="$up0" -v b="$up1" 'BEGIN {print b - a}')" \
    'BEGIN {printf "%.1f %.1f\n", 100 * f / hz / t, 100 * o / hz / t}'
}
