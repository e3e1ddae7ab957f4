#!/usr/bin/env bash
# Playback on the chosen output, in the real window under a private X server,
# session bus and sound server (tests/capture/pulse_rig.sh, with a second
# output "Headset" beside the default "Speaker"):
#   playback_route.sh <sorvalen binary>
# On a temporary HOME holding a meeting of two loud tones with "Headset" as
# the chosen output, the script clicks the player's play button with the
# pointer (where probe_route.js says it is) and checks that the app's
# playback streams are on the headset, that its monitor carries the tone and
# that the speaker's carries only the rig's faint noise. The page then sets
# the output back to Speaker through the command, and the streams and the
# sound move there while playback goes on. Last, the settings page shows the
# hint of a routed output. SORVALEN_SOUND_SERVER=pipewire runs it on PipeWire.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 170 1280x800 "$app"
fi

app=$2
here=$(dirname "$(readlink -f "$0")")
. "$here/../support/wait_for.sh"
rig_script=$here/../capture/pulse_rig.sh
work=$(mktemp -d /tmp/sorvalen-route-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  "$rig_script" stop "$work/rig" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "[playback-route] FAIL: $*"
  echo "--- app log:"; tail -20 "$work/app.err"; echo "--- page:"; cat "$work/app.out"
  echo "--- sink inputs:"; pactl list sink-inputs 2>/dev/null | grep -E 'Sink Input|Sink:|application\.(name|process\.(id|binary))' || true
  exit 1
}

"$rig_script" start "$work/rig"
. "$here/../support/app_home.sh"
app_home "$work"
# The app and its web processes reach the rig's server.
export XDG_RUNTIME_DIR=$work/rig/run
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native

# Another output, playing in short steps with a faint noise of its own as a
# sound card does (the rig's outputs likewise); later ones only signal the
# page (they appear in its device list).
add_output() {
  "$rig_script" add-output "$work/rig" "$1" "$2" || fail "the output $1 did not appear"
}
add_output headset Headset

data=$HOME/.sorvalen
mkdir -p "$data/transcripts" "$data/recordings"
printf 'mcp:\n  port: 0\naccount:\n  token: route-token\n  email: ana@example.com\naudio:\n  output_device: Headset\n' \
  > "$data/config.yaml"
id="$(date -d yesterday +%Y%m%d)-100000"
started=$(date -d "yesterday 10:00" +%s)
python3 - "$data" "$id" "$started" <<'PY'
import json, sys
data, sid, started = sys.argv[1], sys.argv[2], int(sys.argv[3])
record = {"id": sid, "title": "Reunião de rota", "state": "done", "started_at": started, "ended_at": started + 120,
          "duration_seconds": 120, "has_summary": False, "error": None, "progress": "Pronto."}
open(f"{data}/notes/{sid}.json", "w").write(json.dumps(record, ensure_ascii=False))
open(f"{data}/transcripts/{sid}.json", "w").write("[]")
PY
# Two tones apart in pitch: the same one on both channels would add up or
# cancel out by the moment each stream starts.
for channel in voce:440 outros:660; do
  sox -n -r 16000 -c 1 -b 16 "$data/recordings/${id}_${channel%%:*}.wav" synth 120 sine "${channel##*:}" vol 0.4
done

sed -e "s|OUTPUT_DIR|\"$work\"|" -e "s|MEETING_ID|\"$id\"|" "$here/probe_route.js" > "$work/probe.js"
SORVALEN_SERVICE_URL=http://127.0.0.1:9 SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

# The probe names the play button's place in the page.
deadline=$((SECONDS + 60))
until marker=$(ls "$work"/play-at-*.png 2>/dev/null); do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "the player never became ready"; fi
  sleep 0.2
done
read -r x y < <(basename "$marker" .png | sed -E 's/play-at-([0-9]+)-([0-9]+)/\1 \2/')
window=$(xdotool search --onlyvisible --name '^sorvalen$' 2>/dev/null | head -1 || true)
[ -n "$window" ] || fail "no main window on the display"
xdotool mousemove --window "$window" "$x" "$y" click 1

# "<stream> <output> corked|playing" for each playback stream of the app's web processes.
streams() {
  pactl list short sinks > "$work/sinks.txt" 2>/dev/null || true
  pactl list sink-inputs > "$work/inputs.txt" 2>/dev/null || true
  python3 - "$pid" "$work/sinks.txt" "$work/inputs.txt" <<'PY'
import re, sys
app = int(sys.argv[1])
sinks = dict(line.split("\t")[:2] for line in open(sys.argv[2]) if "\t" in line)
def parent(p):
    try: return int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError): return 0
for block in open(sys.argv[3]).read().split("Sink Input #")[1:]:
    sink = re.search(r"^\s*Sink: (\d+)$", block, re.M)
    corked = re.search(r"^\s*Corked: (\w+)$", block, re.M)
    owner = re.search(r'^\s*application\.process\.id = "(\d+)"$', block, re.M)
    p = int(owner.group(1)) if owner else 0
    while p > 1 and p != app: p = parent(p)
    if p == app and sink and corked:
        print(block.split("\n", 1)[0], sinks.get(sink.group(1), "?"), "corked" if corked.group(1) == "yes" else "playing")
PY
}
# Waits until the app plays and every stream of it is on the output and playing.
on_output() {
  local deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    now=$(streams)
    if grep -q " playing\$" <<<"$now" && ! grep -qv " $1 playing\$" <<<"$now"; then return 0; fi
    sleep 0.1
  done
  fail "the app's playback is not on $1: $(tr '\n' ';' <<<"${now:-no stream}")"
}
# RMS of what an output's monitor delivers in three seconds (PipeWire takes about one to
# start a recording), for two outputs at once.
levels() {
  for sink in "$@"; do
    timeout 3 parecord --device="$sink.monitor" --raw --format=s16le --channels=1 --rate=16000 \
      > "$work/$sink.raw" 2>/dev/null &
  done
  wait || true
  python3 - "$work" "$@" <<'PY'
import array, math, sys
for sink in sys.argv[2:]:
    a = array.array("h", open(f"{sys.argv[1]}/{sink}.raw", "rb").read()[2 * 1600:])  # the first 0.1 s may predate the move
    print(round(math.sqrt(sum(v * v for v in a) / len(a))) if a else 0, end=" ")
print()
PY
}
loud=1000   # the two tones together play at about 13,000
quiet=300   # the rig's noise is about 10

on_output headset
read -r headset speaker < <(levels headset speaker)
echo "[playback-route] chosen Headset: headset RMS $headset, speaker RMS $speaker"
[ "$headset" -ge $loud ] && [ "$speaker" -le $quiet ] || fail "the sound did not play on the chosen output"

add_output probe_next Next
on_output speaker
read -r headset speaker < <(levels headset speaker)
echo "[playback-route] back to Speaker: headset RMS $headset, speaker RMS $speaker"
[ "$speaker" -ge $loud ] && [ "$headset" -le $quiet ] || fail "the sound did not follow the new choice"

add_output probe_done Done
deadline=$((SECONDS + 30))
until probe_line "$work/app.out" >/dev/null; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "no answer from the page"; fi
  sleep 0.2
done
line=$(probe_line "$work/app.out")
echo "[playback-route] $line"
python3 - "$line" <<'PY' || fail "the page's view"
import json, sys
r = json.loads(sys.argv[1][len("probe: "):])["result"]
errors = list(r["failures"])
before = r.get("before") or {}
if before.get("output") != "Headset" or before.get("output_routed") is not True:
    errors.append(f"audio_devices answered {before}")
if not r.get("playingAtEnd"):
    errors.append("playback stopped while its output changed")
if not (r.get("hint") or "").startswith("As gravações tocam nesta saída."):
    errors.append(f"the output hint reads {r.get('hint')!r}")
if errors:
    print("\n".join(errors))
    sys.exit(1)
PY
grep -q '\[playback-route\] a reprodução toca na saída escolhida Headset' "$work/app.err" || fail "no log of the routing"
echo "[playback-route] ok"
