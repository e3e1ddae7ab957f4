#!/usr/bin/env bash
# Playback of a long meeting in the real window, under a private X server,
# session bus and sound server (tests/capture/pulse_rig.sh):
#   playback.sh <sorvalen binary> <output folder>
# On a temporary HOME holding a two-hour meeting (two WAV channels, 1.3 GB)
# and a two-hour MP3 playback copy, the page asks for the audio commands
# through the bridge, plays both channels, seeks to the middle and reads the
# positions back (playback_probe.js with the page's own player module,
# ui/src/lib/playback/channelStream.ts, compiled by channel_stream.mjs). The resident
# memory of the web processes is sampled throughout; the run fails when the
# WAV or the MP3 phase grows it by more than 200 MB (the two WAV files are
# 1.3 GB).
# Then the page's transcript panel: in a short two-channel meeting the script
# presses three rows' "Ouvir este trecho" with the pointer (xdotool, where the
# probe says each button is) and the probe follows each stretch to its end:
# the element moves through it and no error line shows.
# The figures are written to <output folder>/playback-memory.txt.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 420 1280x1024 "$app" "$out"
fi

app=$2
out=$3
here=$(dirname "$(readlink -f "$0")")
. "$here/../support/wait_for.sh"
rig_script=$here/../capture/pulse_rig.sh
work=$(mktemp -d /tmp/sorvalen-playback-XXXXXX)
pid=""
sampler=""
cleanup() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  "$rig_script" stop "$work/rig" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The sound server first: the web process plays to its null sink.
"$rig_script" start "$work/rig"
export XDG_RUNTIME_DIR=$work/rig/run
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
export HOME=$work/home
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache
export XDG_CONFIG_HOME=$HOME/.config
export NO_AT_BRIDGE=1
mkdir -p "$HOME/.sorvalen/recordings" "$HOME/.sorvalen/notes" "$HOME/.sorvalen/transcripts"
# Signed in (the transcript panel is the shell's), with the service out of reach.
printf 'mcp:\n  port: 0\naccount:\n  token: playback-token\n  email: ana@example.com\n' > "$HOME/.sorvalen/config.yaml"
export SORVALEN_SERVICE_URL=http://127.0.0.1:9
rec=$HOME/.sorvalen/recordings

# Two hours of mono 16-bit audio per channel, the microphone's at 44.1 kHz and
# the system audio's at 48 kHz (sparse files: silence).
python3 - "$rec" <<'PY'
import math, struct, sys, os
seconds = 7200
for channel, rate in (("voce", 44100), ("outros", 48000)):
    data = rate * seconds * 2
    path = os.path.join(sys.argv[1], f"20260314-093005_{channel}.wav")
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", data))
        f.truncate(44 + data)
        if channel == "voce":  # a tone from the middle on: what a seek there must play
            f.seek(44 + 3600 * rate * 2)
            f.write(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.0626))) for i in range(20 * rate)))
PY
# A two-hour MP3 playback copy at 64 kbit/s from 16 kHz, as the app makes
# them: one minute repeated (no tag frames).
sox -n -r 16000 -c 1 -b 16 "$work/minute.wav" synth 60 sine 440 vol 0.3
lame --silent -t -b 64 "$work/minute.wav" "$work/minute.mp3"
for _ in $(seq 1 120); do cat "$work/minute.mp3"; done > "$rec/20260314-110000_outros.mp3"

# A two-minute meeting with a tone per channel and three transcript rows, for
# the stretches.
stretch_id=20260314-140000
for channel in voce outros; do
  sox -n -r 16000 -c 1 -b 16 "$rec/${stretch_id}_$channel.wav" synth 120 sine 440 vol 0.3
done
python3 - "$HOME/.sorvalen" "$stretch_id" <<'PY'
import json, sys
data, sid = sys.argv[1], sys.argv[2]
record = {"id": sid, "title": "Trechos", "state": "done", "started_at": 1773496800, "ended_at": 1773496920,
          "duration_seconds": 120, "has_summary": False, "error": None, "progress": "Pronto."}
open(f"{data}/notes/{sid}.json", "w").write(json.dumps(record, ensure_ascii=False))
segments = [{"start": 10.0, "end": 13.0, "speaker": "Você", "channel": "voce", "text": "Primeiro trecho."},
            {"start": 40.0, "end": 42.0, "speaker": "Outros", "channel": "outros", "text": "Segundo trecho."},
            {"start": 70.0, "end": 75.0, "speaker": "Você", "channel": "voce", "text": "Terceiro trecho."}]
open(f"{data}/transcripts/{sid}.json", "w").write(json.dumps(segments, ensure_ascii=False))
PY

node "$here/channel_stream.mjs" > "$work/probe.js"
sed -e "s|OUTPUT_DIR|\"$work\"|" -e "s|STRETCH_MEETING_ID|\"$stretch_id\"|" "$here/playback_probe.js" >> "$work/probe.js"
SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

# Resident memory of the app and its web processes, every quarter second:
# "<ms since the epoch> <app kB> <largest web process kB> <all web processes kB>".
(
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%3N)
    app_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    max=0; sum=0
    for child in $(pgrep -P "$pid" 2>/dev/null); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "WebKitWebProces" ] || continue
      kb=$(awk '/^VmRSS/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
      sum=$((sum + kb)); [ "$kb" -gt "$max" ] && max=$kb
    done
    echo "$now ${app_kb:-0} $max $sum"
    sleep 0.25
  done
) > "$work/rss.txt" &
sampler=$!

failed=0
deadline=$((SECONDS + 360))
pressed=" "
until probe_line "$work/app.out" >/dev/null; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "[playback] FAIL: no answer from the page"; cat "$work/app.err" >&2; exit 1
  fi
  # A stretch's play button to press: the pointer goes where the probe says.
  for marker in "$work"/stretch-*-at-*.png; do
    [ -e "$marker" ] || continue
    name=$(basename "$marker" .png)
    case "$pressed" in *" $name "*) continue ;; esac
    read -r x y < <(sed -E 's/stretch-[0-9]+-at-([0-9]+)-([0-9]+)/\1 \2/' <<<"$name")
    window=$(xdotool search --onlyvisible --name '^sorvalen$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] || { echo "[playback] FAIL: no main window on the display"; exit 1; }
    xdotool mousemove --window "$window" "$x" "$y" click 1
    pressed="$pressed$name "
  done
  sleep 0.2
done
line=$(probe_line "$work/app.out")
echo "[playback] $line"
kill "$sampler" 2>/dev/null || true
sampler=""

python3 - "$line" "$work/rss.txt" "$out/playback-memory.txt" <<'PY' || failed=1
import json, sys
probe = json.loads(sys.argv[1][len("probe: "):])
result = probe.get("result") or {}
samples = [tuple(int(x) for x in l.split()) for l in open(sys.argv[2]) if len(l.split()) == 4]
marks = result.get("marks", {})
def at(ms):  # the last sample taken before the mark
    before = [s for s in samples if s[0] <= ms]
    return before[-1] if before else samples[0]
def peak(a, b):
    inside = [s for s in samples if a <= s[0] <= b]
    return max(inside, key=lambda s: s[2]) if inside else at(b)
lines = []
ok = not result.get("failures", ["no result"])
for phase in ("wav", "mp3"):
    start, end = marks.get(phase + "_before"), marks.get(phase + "_after")
    if start is None or end is None:
        continue
    b, a, p = at(start), at(end), peak(start, end)
    lines.append(f"{phase}: web process RSS before {b[2] // 1024} MB, peak {p[2] // 1024} MB, "
                 f"after {a[2] // 1024} MB; app RSS before {b[1] // 1024} MB, peak "
                 f"{max(s[1] for s in samples if start <= s[0] <= end) // 1024} MB")
    if p[2] - b[2] > 200 * 1024:
        ok = False
        lines.append(f"FAIL: the {phase} phase grew the web process by more than 200 MB")
lines.append("positions: " + json.dumps(result.get("positions")))
open(sys.argv[3], "w").write("\n".join(lines) + "\n")
print("\n".join("[playback] " + l for l in lines))
if result.get("failures"):
    print("[playback] FAIL: " + json.dumps(result["failures"]))
sys.exit(0 if ok else 1)
PY

[ $failed -eq 0 ] && echo "[playback] ok"
exit $failed
