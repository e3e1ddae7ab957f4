#!/usr/bin/env bash
# A private sound server for the capture tests.
#   pulse_rig.sh start DIR   starts it with DIR/run as XDG_RUNTIME_DIR
#   pulse_rig.sh stop DIR    stops it
#   pulse_rig.sh unplug-mic DIR / plug-mic DIR
#                            takes the microphone away / brings it back
#   pulse_rig.sh freeze DIR SECONDS   holds the server's processes (SIGSTOP)
#                                     that long, then lets them go on
#   pulse_rig.sh add-output DIR NAME DESCRIPTION
#                            another output, with its own faint noise
#   pulse_rig.sh add-paced-output DIR NAME DESCRIPTION READER BYTES_PER_SECOND
#                            another output, made with module-pipe-sink, that
#                            plays at the pace READER (rig_slow_reader) takes
#                            its pipe: a sound card on a clock of its own
# SORVALEN_SOUND_SERVER chooses the server: "pulseaudio" (the default) or
# "pipewire" (PipeWire with WirePlumber and its PulseAudio server, on a
# session bus of their own). Either way clients reach it at
# DIR/run/pulse/native.
# The server has a null sink "speaker" (the default output, whose monitor is
# the system audio), a null sink "micfeed" and a source "mic" remapped from
# micfeed's monitor (the default input): what is played to micfeed is what
# the microphone hears. Both sinks play a faint noise (RMS about 10 of
# 32,767) for as long as the server runs, as a sound card's input does: a
# source remapped from an idle or digitally silent null sink sends nothing.
# RIG_MIC_LATE=SECONDS brings the microphone that long after the server, as
# a device that the server finds after it has started.
set -euo pipefail
cmd=$1
dir=$(realpath -m "$2")
server=${SORVALEN_SOUND_SERVER:-pulseaudio}
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PULSE_SERVER="unix:$dir/run/pulse/native"
mic_late=${RIG_MIC_LATE:-0}

wait_for_server() {
  for _ in $(seq 1 100); do
    if pactl info > /dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "pulse_rig: the $server server did not come up; see $dir/*.log" >&2
  return 1
}

mic=(module-remap-source source_name=mic master=micfeed.monitor
  "source_properties='device.description=\"Built-in Microphone\"'")
# Brings the microphone: the source "mic", remapped from micfeed's monitor.
load_mic() {
  if [ "$server" = pipewire ]; then
    # PipeWire's module arguments keep a value with a space only in double quotes.
    pactl load-module module-remap-source source_name=mic master=micfeed.monitor \
      "source_properties=\"device.description='Built-in Microphone'\"" > /dev/null
  else
    pactl load-module "${mic[@]}" > /dev/null
  fi
}

# Stops the processes whose ids are listed in the file, newest first.
stop_pids() {
  [ -e "$1" ] || return 0
  for pid in $(tac "$1"); do kill "$pid" 2> /dev/null || true; done
  for pid in $(cat "$1"); do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.1
    done
  done
  rm -f "$1"
}

# The faint noise played to both sinks until the server stops (the player
# ends with its server; the noise source then ends on the broken pipe). It
# asks for a short latency, so that a sink plays in short steps as a sound
# card does: a null sink left to itself runs up to two seconds ahead and
# holds what is played to it until its next step.
start_players() {
  rm -f "$dir/players"
  for sink in speaker micfeed; do start_player "$sink"; done
}
# start_player SINK [LATENCY_MSEC]
start_player() {
  sox -q -n -r 44100 -c 2 -b 16 -e signed -t raw - synth 10:00:00 whitenoise vol 0.0005 2> /dev/null |
    pacat --playback --raw --rate=44100 --channels=2 --format=s16le --device="$1" --latency-msec="${2:-20}" \
      --client-name=rig-noise > /dev/null 2>&1 &
  echo $! >> "$dir/players"
}

# Returns once the sinks play in the players' short steps. A new null sink
# starts with a step of up to two seconds before any client asks for less,
# and nothing played to it or recorded from it moves until that step ends:
# sinks made a moment apart would hold one sound for different times.
settle_sinks() {
  local probes=()
  for sink in "$@"; do
    timeout 10 parec --raw --device="$sink.monitor" --latency-msec=20 --client-name=rig-settle 2> /dev/null |
      head -c 4 > /dev/null &
    probes+=($!)
  done
  wait "${probes[@]}" || true  # a probe ends on its closed pipe, or after its time
}

# Holds the processes whose ids are given for $1 seconds.
freeze() {
  local seconds=$1
  shift
  kill -STOP "$@"
  sleep "$seconds"
  kill -CONT "$@"
}

case "$server:$cmd" in
pulseaudio:start)
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat > "$dir/rig.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
set-default-sink speaker
PA
  [ "$mic_late" = 0 ] && echo "load-module ${mic[*]}
set-default-source mic" >> "$dir/rig.pa"
  # Running as root works with an explicit configuration (-n -F) and --system=no.
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=yes --system=no \
    -n -F "$dir/rig.pa" --log-target="file:$dir/pulse.log"
  wait_for_server
  start_players
  settle_sinks speaker micfeed
  if [ "$mic_late" != 0 ]; then
    sleep "$mic_late"
    load_mic
    pactl set-default-source mic
  fi
  ;;
pulseaudio:stop)
  stop_pids "$dir/players"
  pulseaudio --kill > /dev/null 2>&1 || true
  for _ in $(seq 1 50); do
    [ -e "$XDG_RUNTIME_DIR/pulse/pid" ] || exit 0
    sleep 0.1
  done
  ;;
pulseaudio:freeze)
  freeze "$3" "$(cat "$XDG_RUNTIME_DIR/pulse/pid")"
  ;;
pipewire:freeze)
  # The graph, the session manager and the PulseAudio server; not the bus.
  freeze "$3" $(tail -n +2 "$dir/pids")
  ;;
pipewire:start)
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  stop_pids "$dir/pids"
  # WirePlumber needs a session bus; the rig's own keeps it off the desktop's.
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3> "$dir/dbus.pid")
  cat "$dir/dbus.pid" > "$dir/pids"
  export DBUS_SESSION_BUS_ADDRESS=$bus
  unset DISPLAY
  pipewire > "$dir/pipewire.log" 2>&1 &
  echo $! >> "$dir/pids"
  for _ in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    sleep 0.05
  done
  wireplumber > "$dir/wireplumber.log" 2>&1 &
  echo $! >> "$dir/pids"
  pipewire-pulse > "$dir/pipewire-pulse.log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for_server
  pactl load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker > /dev/null
  pactl load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed > /dev/null
  sleep "$mic_late"
  load_mic
  # The session manager sets the defaults once it knows the new nodes.
  for _ in $(seq 1 100); do
    pactl set-default-sink speaker 2> /dev/null && pactl set-default-source mic 2> /dev/null &&
      pactl info | grep -q '^Default Source: mic$' && pactl info | grep -q '^Default Sink: speaker$' &&
      start_players && exit 0
    sleep 0.1
  done
  echo "pulse_rig: the PipeWire defaults were not taken; see $dir/wireplumber.log" >&2
  exit 1
  ;;
pipewire:stop)
  stop_pids "$dir/players"
  stop_pids "$dir/pids"
  ;;
*:unplug-mic)
  pactl unload-module module-remap-source
  ;;
*:plug-mic)
  load_mic
  ;;
*:add-output)
  pactl load-module module-null-sink sink_name="$3" sink_properties=device.description="$4" > /dev/null
  appeared=0
  for _ in $(seq 1 50); do
    pactl list short sinks | grep -q "^[0-9]*[[:space:]]$3[[:space:]]" && { appeared=1; break; }
    sleep 0.1
  done
  [ "$appeared" = 1 ] || { echo "pulse_rig: the output $3 did not appear" >&2; exit 1; }
  start_player "$3"
  settle_sinks "$3"
  ;;
*:add-paced-output)
  # 48 kHz 16-bit stereo: 192,000 bytes a second at the pace of the
  # recording's clock.
  pactl load-module module-pipe-sink file="$dir/$3.fifo" sink_name="$3" format=s16le rate=48000 channels=2 \
    sink_properties=device.description="$4" > /dev/null
  "$5" "$dir/$3.fifo" "$6" > /dev/null 2>&1 &
  echo $! >> "$dir/players"
  # The pipe's room is counted in pages, and every piece the server writes
  # starts a page of its own unless it fits in the last one: the noise in
  # short steps alone comes in short pieces, and the pipe then holds some
  # 80 ms less than once a stream in long steps plays beside it. The output
  # would play that much further ahead of its card as soon as anything
  # starts, and fall back when it ends. The noise in long steps keeps the
  # pieces whole, and the output's lead the same.
  start_player "$3" 200
  settle_sinks "$3"
  ;;
*)
  echo "usage: SORVALEN_SOUND_SERVER=pulseaudio|pipewire $0 start|stop|unplug-mic|plug-mic DIR | freeze DIR SECONDS | add-output DIR NAME DESCRIPTION | add-paced-output DIR NAME DESCRIPTION READER BYTES_PER_SECOND" >&2
  exit 2
  ;;
esac
