#!/usr/bin/env bash
# Transcript stretches heard in the real window, under a private X server,
# session bus and sound server (tests/capture/pulse_rig.sh):
#   stretches.sh <sorvalen binary> <output folder>
# A three-minute meeting whose two channels hold a tone only inside each of
# its eight transcript segments (a frequency of its own per segment, silence
# everywhere else). The script presses each row's "Ouvir este trecho" with
# the pointer (xdotool, where probe_stretches.js says the button rests), one
# row after the other, while it records what the sound server's output plays
# (parec on the speaker's monitor). Each stretch passes when its own tone is
# heard, whole (its length within 0.25 s, from first to last within 0.5 s more:
# a short dropout of the loaded sound server delays the rest, it does not lose
# it), within 5 s of the press (the tone starts half a second into its
# stretch: about 0.6 s after the press on an idle machine, up to 3.5 s seen on
# one loaded three times over; a stall's recovery takes 7 s or more) and
# before its row ends, and the row ends without the error line: a position
# that jumps across the stretch, or a row that ends with nothing heard, fails.
# The third row's position is made to stand at its start while the engine
# plays on (a fault of the engine under load, put on by probe_stretches.js):
# it too must be heard once, whole, without the error line.
# The figures are written to <output folder>/stretches.txt.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 400 1280x1024 "$app" "$out"
fi

app=$2
out=$3
here=$(dirname "$(readlink -f "$0")")
. "$here/../support/wait_for.sh"
rig_script=$here/../capture/pulse_rig.sh
work=$(mktemp -d /tmp/sorvalen-stretches-XXXXXX)
pid=""
recorder=""
cleanup() {
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  "$rig_script" stop "$work/rig" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "[stretches] FAIL: $*"
  echo "--- app log:"; tail -20 "$work/app.err"
  exit 1
}

"$rig_script" start "$work/rig"
. "$here/../support/app_home.sh"
app_home_on_rig "$work"
mkdir -p "$HOME/.sorvalen/recordings" "$HOME/.sorvalen/transcripts"
printf 'mcp:\n  port: 0\naccount:\n  token: stretch-token\n  email: ana@example.com\n' > "$HOME/.sorvalen/config.yaml"
export SORVALEN_SERVICE_URL=http://127.0.0.1:9

# The meeting: segments on alternating channels, each with its tone.
meeting=20260314-140000
rows=8
python3 - "$HOME/.sorvalen" "$meeting" "$rows" > "$work/segments.json" <<'PY'
import json, math, os, struct, sys
data, sid, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
rate, seconds = 16000, 180
segments = []
for k in range(rows):
    start = 10.0 + 20 * k
    length = 2.0 + 0.25 * (k % 3)
    segments.append({"start": start, "end": start + length, "speaker": "Você" if k % 2 == 0 else "Outros",
                     "channel": "voce" if k % 2 == 0 else "outros", "text": f"Trecho {k + 1}.",
                     "tone": 400 + 90 * k})
for channel in ("voce", "outros"):
    samples = bytearray(rate * seconds * 2)
    for s in segments:
        if s["channel"] != channel:
            continue
        first, last = int(s["start"] * rate), int(s["end"] * rate)
        w = 2 * math.pi * s["tone"] / rate
        for i in range(first, last):
            struct.pack_into("<h", samples, 2 * i, int(9000 * math.sin(w * (i - first))))
    with open(os.path.join(data, "recordings", f"{sid}_{channel}.wav"), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(samples)))
        f.write(samples)
record = {"id": sid, "title": "Trechos", "state": "done", "started_at": 1773496800, "ended_at": 1773496980,
          "duration_seconds": seconds, "has_summary": False, "error": None, "progress": "Pronto."}
open(f"{data}/notes/{sid}.json", "w").write(json.dumps(record, ensure_ascii=False))
open(f"{data}/transcripts/{sid}.json", "w").write(json.dumps([{k: v for k, v in s.items() if k != "tone"} for s in segments], ensure_ascii=False))
print(json.dumps(segments))
PY

sed -e "s|OUTPUT_DIR|\"$work\"|" -e "s|MEETING_ID|\"$meeting\"|" -e "s|ROW_COUNT|$rows|" "$here/probe_stretches.js" > "$work/probe.js"

# What the output plays, from before the first press: 8 kHz mono.
parec --raw --device=speaker.monitor --rate=8000 --channels=1 --format=s16le --latency-msec=20 \
  --client-name=stretch-recorder > "$work/output.raw" 2>/dev/null &
recorder=$!

SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

deadline=$((SECONDS + 330))
pressed=" "
: > "$work/presses"
until probe_line "$work/app.out" >/dev/null; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "no answer from the page"; fi
  for marker in "$work"/stretch-*-at-*.png; do
    [ -e "$marker" ] || continue
    name=$(basename "$marker" .png)
    case "$pressed" in *" $name "*) continue ;; esac
    read -r n x y < <(sed -E 's/stretch-([0-9]+)-at-([0-9]+)-([0-9]+)/\1 \2 \3/' <<<"$name")
    window=$(xdotool search --onlyvisible --name '^sorvalen$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] || fail "no main window on the display"
    xdotool mousemove --window "$window" "$x" "$y" click 1
    echo "$n $(date +%s%3N)" >> "$work/presses"
    pressed="$pressed$name "
  done
  sleep 0.1
done
# The recording's clock: its last sample is now (its first one came a little
# after the recorder started, so the start is taken back from the end).
date +%s%3N > "$work/recording-end"
kill "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
recorder=""
# The window of a press: a picture of the panel while the last stretch played is not needed; the first snapshot is.
cp "$work"/stretch-0-at-*.png "$out/stretches-panel.png" 2>/dev/null || true

python3 - "$(probe_line "$work/app.out")" "$work/segments.json" "$work/presses" "$work/recording-end" \
  "$work/output.raw" "$out/stretches.txt" <<'PY'
import json, math, struct, sys
probe = json.loads(sys.argv[1][len("probe: "):])
result = probe.get("result") or {}
segments = json.load(open(sys.argv[2]))
presses = {int(l.split()[0]): int(l.split()[1]) for l in open(sys.argv[3]) if l.strip()}
raw = open(sys.argv[5], "rb").read()
samples = struct.unpack(f"<{len(raw) // 2}h", raw[: len(raw) // 2 * 2])
rate, step = 8000, 160                     # 20 ms windows
t0 = int(open(sys.argv[4]).read()) - len(samples) * 1000 / rate

def level(freq, a, b):
    # Goertzel: the RMS of one frequency in samples a..b
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples[a:b]:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    return math.sqrt(max(power, 0)) * math.sqrt(2) / (b - a) / math.sqrt(2) * 2

lines, details, failures = [], [], list(result.get("failures", []))
stretches = {s["row"]: s for s in result.get("stretches", [])}
if not stretches:
    failures.append("no stretch was followed")
for k, seg in enumerate(segments):
    seen = stretches.get(k)
    if seen is None:
        failures.append(f"stretch {k}: not reached")
        continue
    pressed = presses.get(k)
    ended = seen.get("endedAt")
    if pressed is None or ended is None:
        failures.append(f"stretch {k}: not pressed or never ended: {json.dumps(seen)[:300]}")
        continue
    # Windows from the press to a second after the row ended; the tone's runs among them.
    first = max(0, int((pressed - t0) / 1000 * rate) // step * step)
    last = min(len(samples), int((ended - t0 + 1000) / 1000 * rate))
    runs, run = [], None
    for a in range(first, last - step, step):
        heard = level(seg["tone"], a, a + step) > 1000
        t = a / rate * 1000 + t0
        if heard:
            run = [t, t + 20] if run is None else [run[0], t + 20]
        elif run is not None:
            runs.append(run); run = None
    if run is not None:
        runs.append(run)
    length = seg["end"] - seg["start"]
    heard = sum(r[1] - r[0] for r in runs) / 1000
    # The tone from its first moment heard to its last.
    longest = [runs[0][0], runs[-1][1]] if runs else None
    stalls = 0
    pos = [p for p in seen.get("positions", [])]
    for a, b in zip(pos, pos[1:]):
        if b[0] - a[0] > 0 and b[2] == a[2] and not b[4]:
            stalls += 1
    summary = {"row": k, "tone_hz": seg["tone"], "length_s": length,
               "heard_s": round(heard, 2), "runs": len(runs),
               "from_press_s": round((longest[0] - pressed) / 1000, 2) if longest else None,
               "before_end_s": round((ended - longest[1]) / 1000, 2) if longest else None,
               "row_s": round((ended - pressed) / 1000, 2), "error": seen.get("error"),
               "still_50ms_samples": stalls}
    lines.append(json.dumps(summary))
    # What the page saw, to tell a stall from a replay: the playing element's
    # positions as runs ([ms after the row showed playing, channel, position,
    # samples, readyState, seconds buffered past the position]),
    # and both elements' events ([ms after the press, channel, event,
    # position, readyState, buffered]; a step is a seek the press did not
    # make, a new source an "emptied").
    runs_seen = []
    for p in pos:
        if runs_seen and runs_seen[-1][1:3] == p[1:3]:
            runs_seen[-1][3] += 1
        else:
            runs_seen.append([p[0], p[1], p[2], 1, p[3], p[5]])
    details.append(json.dumps({"row": k, "playing_after_press_ms": seen.get("playingAt", 0) - pressed,
                               "positions": runs_seen,
                               "events": [[e[0] - pressed, *e[1:]] for e in seen.get("events", [])]}))
    before = len(failures)
    if seen.get("error"):
        failures.append(f"stretch {k} ended with the error line")
    if not longest or abs(heard - length) > 0.25 or (longest[1] - longest[0]) / 1000 > length + 0.5:
        failures.append(f"stretch {k}: its tone was not heard whole: {json.dumps(summary)}")
    elif longest[1] > ended + 50:
        failures.append(f"stretch {k}: its tone was still playing after its row ended: {json.dumps(summary)}")
    elif longest[0] - pressed > 5000:
        failures.append(f"stretch {k}: its tone came more than 5 s after the press: {json.dumps(summary)}")
    if len(failures) > before:
        print("[stretches] " + details[-1])
open(sys.argv[6], "w").write("\n".join(lines + details) + "\n")
for l in lines:
    print("[stretches] " + l)
if failures:
    print("[stretches] FAIL: " + json.dumps(failures))
    sys.exit(1)
PY
echo "[stretches] ok"
