#!/usr/bin/env bash
# A private PulseAudio server for the capture tests.
#   pulse_rig.sh start DIR   starts it with DIR/run as XDG_RUNTIME_DIR
#   pulse_rig.sh stop DIR    stops it
# The server has a null sink "speaker" (the default output, whose monitor is
# the system audio), a null sink "micfeed" and a source "mic" remapped from
# micfeed's monitor (the default input): what is played to micfeed is what
# the microphone hears.
set -euo pipefail
cmd=$1
dir=$(realpath -m "$2")
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PULSE_SERVER="unix:$dir/run/pulse/native"

case "$cmd" in
start)
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat > "$dir/rig.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=micfeed.monitor source_properties='device.description="Built-in Microphone"'
set-default-sink speaker
set-default-source mic
PA
  # Running as root works with an explicit configuration (-n -F) and --system=no.
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=yes --system=no \
    -n -F "$dir/rig.pa" --log-target="file:$dir/pulse.log"
  for _ in $(seq 1 100); do
    if pactl info > /dev/null 2>&1; then exit 0; fi
    sleep 0.1
  done
  echo "pulse_rig: the server did not come up; see $dir/pulse.log" >&2
  exit 1
  ;;
stop)
  pulseaudio --kill > /dev/null 2>&1 || true
  for _ in $(seq 1 50); do
    [ -e "$XDG_RUNTIME_DIR/pulse/pid" ] || exit 0
    sleep 0.1
  done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
