#!/usr/bin/env bash
# A virtual microphone: a private PulseAudio daemon whose default source is
# the monitor of a null sink, so whatever is played into the sink is what a
# client records. Everything lives in DIR (socket, runtime and state folders,
# logs, process ids); the daemon sees none of the caller's sound server, D-Bus
# or X11 session.
#
#   virtual-mic.sh up DIR [RATE] [CHANNELS] [FORMAT]   start; prints the server address
#   virtual-mic.sh down DIR                            stop, by process id
#   virtual-mic.sh play DIR FILE.wav                   play a file into the microphone
#   virtual-mic.sh kill-capture DIR                    end every record stream, as the
#                                                      server would on a device change
#   virtual-mic.sh server DIR                          print the server address
#
# Defaults: 48000 Hz, 2 channels, float32le. Clients reach the rig with
# PULSE_SERVER=unix:DIR/native.
#
# Several callers may share one DIR (two test runs in one build folder): `up`
# on a rig that is already running with the same format joins it, and `down`
# stops the daemon only when the last caller still alive has left. A caller is
# the parent process of this script (for CTest, the ctest process).
set -euo pipefail

die() {
  echo "virtual-mic: $*" >&2
  exit 1
}

usage() {
  die "usage: virtual-mic.sh up DIR [RATE] [CHANNELS] [FORMAT] | down DIR | play DIR FILE.wav | server DIR"
}

# The programs the rig runs, with the Debian package of each.
require_tools() {
  local tool package missing=()
  for tool in pulseaudio:pulseaudio pacat:pulseaudio-utils pactl:pulseaudio-utils \
    paplay:pulseaudio-utils; do
    package="${tool#*:}"
    tool="${tool%%:*}"
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool (Debian package $package)")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    local list
    list="$(printf '%s, ' "${missing[@]}")"
    die "cannot run the virtual microphone: missing ${list%, };" \
      "install them with: apt-get install pulseaudio pulseaudio-utils"
  fi
}

# The rig's own environment (`rig_vars`, set below once DIR is known): nothing
# of the caller's session leaks in, so the daemon cannot register with a
# desktop's D-Bus or find a user's server.
rig_env() { env -i "${rig_vars[@]}" "$@"; }

# Whether process `pid` is alive and runs `name` (guards against a reused id).
# A zombie has ended already: whether anyone reaps it is not ours to wait for.
is_process() {
  local pid="$1" name="$2" stat
  [ -n "$pid" ] && stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  [[ "$stat" == "$pid ($name) "* && "$stat" != "$pid ($name) Z"* ]]
}

daemon_pid() { cat "$dir/runtime/pid" 2>/dev/null || true; }
player_pid() { cat "$dir/player.pid" 2>/dev/null || true; }

answers() { rig_env pactl info >/dev/null 2>&1; }

rig_alive() { is_process "$(daemon_pid)" pulseaudio && is_process "$(player_pid)" pacat && answers; }

# Stops `pid` if it still runs `name`: TERM, then KILL after two seconds.
stop_process() {
  local pid="$1" name="$2" i
  is_process "$pid" "$name" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    is_process "$pid" "$name" || return 0
    sleep 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    is_process "$pid" "$name" || return 0
    sleep 0.01
  done
  die "process $pid ($name) does not stop"
}

stop_rig() {
  stop_process "$(player_pid)" pacat
  stop_process "$(daemon_pid)" pulseaudio
  local item
  for item in runtime state home native player.pid format; do rm -rf "${dir:?}/$item"; done
}

# Keeps the holders that are still alive; adds or drops `$1` when given.
update_holders() {
  local change="${1:-}" pid kept=()
  if [ -f "$dir/holders" ]; then
    while read -r pid; do
      [ -n "$pid" ] && [ "$pid" != "${change#-}" ] && kill -0 "$pid" 2>/dev/null && kept+=("$pid")
    done <"$dir/holders"
  fi
  case "$change" in
    -* | "") ;;
    *) kept+=("$change") ;;
  esac
  if [ "${#kept[@]}" -gt 0 ]; then printf '%s\n' "${kept[@]}" >"$dir/holders"; else rm -f "$dir/holders"; fi
  holders="${#kept[@]}"
}

wait_until() {
  local what="$1" i
  shift
  for ((i = 0; i < 500; i++)); do
    "$@" && return 0
    sleep 0.01
  done
  die "$what within 5 s; see $dir/daemon.log and $dir/player.log"
}

sink_running() { rig_env pactl list short sinks 2>/dev/null | grep -q "^[0-9]*[[:space:]]virtual_mic[[:space:]].*RUNNING"; }

# Less than 100 ms rendered ahead of the clock.
sink_caught_up() {
  local latency
  latency="$(rig_env pactl list sinks 2>/dev/null | sed -n 's/^[[:space:]]*Latency: \([0-9]*\) usec.*/\1/p')"
  [ -n "$latency" ] && [ "$latency" -lt 100000 ]
}

start_rig() {
  local rate="$1" channels="$2" format="$3"
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
  chmod 700 "$dir/runtime"
  # Anonymous access: clients of the rig carry no cookie.
  cat >"$dir/daemon.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-cli-protocol-unix
load-module module-null-sink sink_name=virtual_mic rate=$rate channels=$channels format=$format sink_properties=device.description=virtual-mic
set-default-sink virtual_mic
set-default-source virtual_mic.monitor
EOF
  : >"$dir/daemon.log"
  # Root gets a warning only. Neither the daemon nor the player below keeps
  # our standard streams or the lock, so a caller that waits for our output to
  # close (CTest) is not held up by them.
  rig_env pulseaudio -n -F "$dir/daemon.pa" --daemonize=yes --exit-idle-time=-1 \
    --use-pid-file=yes --log-target="file:$dir/daemon.log" </dev/null >>"$dir/daemon.log" 2>&1 9>&- ||
    die "pulseaudio did not start; see $dir/daemon.log"
  wait_until "the daemon does not answer" answers
  # A null sink with nothing playing renders in bursts of two seconds; a
  # silent stream keeps it rendering in steps of about 20 ms, as a real
  # microphone delivers, so capture starts at once. A simple command, so $!
  # is the player itself once env has run it.
  env -i "${rig_vars[@]}" pacat --playback --device=virtual_mic --format="$format" \
    --rate="$rate" --channels="$channels" --raw --latency-msec=85 \
    --client-name=virtual-mic-silence /dev/zero </dev/null >"$dir/player.log" 2>&1 9>&- &
  echo "$!" >"$dir/player.pid"
  wait_until "the silent stream does not start" is_process "$!" pacat
  wait_until "the silent stream does not play" sink_running
  # The sink's first render still ran two seconds ahead, and nothing would
  # reach a recorder before that time. Suspending and resuming it starts it
  # again from now.
  rig_env pactl suspend-sink virtual_mic 1 && rig_env pactl suspend-sink virtual_mic 0
  wait_until "the sink does not catch up" sink_caught_up
  echo "$rate $channels $format" >"$dir/format"
}

if [ $# -lt 2 ] || [ -z "$2" ]; then usage; fi
command="$1"
dir="$2"
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac
server="unix:$dir/native"
rig_vars=(PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
  XDG_CONFIG_HOME="$dir/home/.config" PULSE_RUNTIME_PATH="$dir/runtime"
  PULSE_STATE_PATH="$dir/state" PULSE_SERVER="$server")
# A Unix socket path holds at most 107 bytes.
[ "${#dir}" -le 100 ] || die "DIR is too long for a socket path: $dir"

case "$command" in
  up)
    [ $# -le 5 ] || usage
    rate="${3:-48000}"
    channels="${4:-2}"
    format="${5:-float32le}"
    require_tools
    mkdir -p "$dir"
    exec 9>"$dir/lock"
    flock 9
    update_holders "-$PPID"
    if rig_alive && [ "$(cat "$dir/format" 2>/dev/null)" = "$rate $channels $format" ]; then
      :
    elif [ "$holders" -gt 0 ] && rig_alive; then
      die "$dir is in use by process $(paste -sd' ' "$dir/holders") with another format"
    else
      stop_rig
      start_rig "$rate" "$channels" "$format"
    fi
    update_holders "$PPID"
    echo "$server"
    ;;
  down)
    [ $# -eq 2 ] || usage
    [ -d "$dir" ] || exit 0
    exec 9>"$dir/lock"
    flock 9
    update_holders "-$PPID"
    [ "$holders" -gt 0 ] || stop_rig
    ;;
  play)
    [ $# -eq 3 ] || usage
    require_tools
    [ -f "$3" ] || die "no such file: $3"
    rig_alive || die "no virtual microphone running in $dir"
    # At the default latency paplay waits two seconds for the sink to drain.
    rig_env paplay --device=virtual_mic --latency-msec=20 "$3"
    ;;
  kill-capture)
    [ $# -eq 2 ] || usage
    require_tools
    rig_alive || die "no virtual microphone running in $dir"
    # pactl has no such command in Debian 12; pacmd speaks to the daemon's
    # command socket in the rig's runtime folder.
    outputs="$(rig_env pacmd list-source-outputs | sed -n 's/^[[:space:]]*index: \([0-9]*\)$/\1/p')"
    [ -n "$outputs" ] || die "no record stream to end"
    for index in $outputs; do rig_env pacmd kill-source-output "$index" >/dev/null; done
    ;;
  server)
    [ $# -eq 2 ] || usage
    echo "$server"
    ;;
  *) usage ;;
esac
