#!/usr/bin/env bash
# The meeting's player heard in the real window, under a private X server,
# session bus and sound server (tests/capture/pulse_rig.sh):
#   player.sh <sorvalen binary> <output folder>
# The script records what the sound server's output plays (parec on the
# speaker's monitor) through several launches of the app, presses where
# probe_player.js says with the pointer (xdotool), and judges what was heard:
# - the first play, in fresh launches pressed a moment and a few seconds
#   after the meeting opened, once while the app still makes the meeting's
#   MP3 playback copies: each of the tones spread over the whole meeting on
#   both channels is heard once, within 0.1 s of its place relative to the
#   first, the meeting's start within a second of the press, and the page's
#   timers never stop meanwhile;
# - clicks on the waveform while the meeting plays (from its MP3 playback
#   copies): back to the start after 15 s of play, further on, and near the
#   end: the tones both channels hold at the same moments are heard
#   together, within 0.1 s, from where the click sought, none skipped, and
#   near the end each of the last ones once before the player returns to 0;
# - a meeting whose channels differ in length (12 s and 20 s), played to its
#   end and then again from past the shorter one's end: every tone heard
#   once at its place, the longer channel's after the shorter one ended;
# - the recordings taken away while playing, a place further on sought,
#   then the recordings brought back: the player says it cannot read the
#   audio, nothing is heard meanwhile, and once they are back it resumes
#   where it was sought to, both channels together; a transcript stretch
#   pressed once a failed read of its own has recovered plays at once.
# The figures are written to <output folder>/player.txt, what the probe saw
# to player-probe.txt and the script's presses to player-events.txt.
# PLAYER_LAUNCHES="first:1000 seek" runs only those launches
# (PHASE[:DELAY_MS], see probe_player.js); PLAYER_ROUNDS=N runs the
# launches N times over (2 unless said).
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 1000 1280x1024 "$app" "$out"
fi

app=$2
out=$3
here=$(dirname "$(readlink -f "$0")")
. "$here/../support/wait_for.sh"
rig_script=$here/../capture/pulse_rig.sh
work=$(mktemp -d /tmp/sorvalen-player-XXXXXX)
pid=""
recorder=""
stop_app() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
cleanup() {
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; fi
  stop_app
  "$rig_script" stop "$work/rig" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "[player] FAIL: $*"
  echo "--- app log:"; tail -20 "$work/app.err"
  exit 1
}

"$rig_script" start "$work/rig"
. "$here/../support/app_home.sh"
app_home_on_rig "$work"
data=$HOME/.sorvalen
mkdir -p "$data/recordings" "$data/transcripts" "$work/away"
printf 'mcp:\n  port: 0\naccount:\n  token: player-token\n  email: ana@example.com\n' > "$data/config.yaml"
export SORVALEN_SERVICE_URL=http://127.0.0.1:9

# The meetings, as WAV files the app makes its MP3 copies of at start:
# - the first, 30 s: tones spread over the whole meeting on both channels,
#   each 0.3 s long at a frequency of its own;
# - the unequal one: the user's channel 12 s long, the call's 20 s, tones
#   as in the first;
# - the long one, ten minutes: both channels sound together every 2 s, from
#   0.5 s on, for 0.25 s, each channel at one of five frequencies in turn
#   (the n-th tone of a channel has the frequency n mod 5 of its list), and
#   a transcript whose first row lies at 361 s.
first=20260314-090000
long=20260314-100000
unequal=20260314-110000
python3 - "$data" "$first" "$long" "$unequal" > "$work/tones.json" <<'PY'
import json, math, os, struct, sys
data, first, long_id, unequal = sys.argv[1:5]
rate = 16000
def write(sid, channel, seconds, tones):
    samples = bytearray(rate * seconds * 2)
    for start, length, freq in tones:
        a = int(start * rate)
        w = 2 * math.pi * freq / rate
        for i in range(int(length * rate)):
            struct.pack_into("<h", samples, 2 * (a + i), int(16000 * math.sin(w * i)))
    with open(os.path.join(data, "recordings", f"{sid}_{channel}.wav"), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(samples)))
        f.write(samples)
def record(sid, title, seconds, started):
    r = {"id": sid, "title": title, "state": "done", "started_at": started, "ended_at": started + seconds,
         "duration_seconds": seconds, "has_summary": False, "error": None, "progress": "Pronto."}
    open(f"{data}/notes/{sid}.json", "w").write(json.dumps(r, ensure_ascii=False))
first_tones = {"voce": [(0.5, 0.3, 500), (4.0, 0.3, 900), (8.0, 0.3, 1300), (12.0, 0.3, 1700), (16.5, 0.3, 2100),
                        (21.0, 0.3, 2500), (25.5, 0.3, 2900), (29.0, 0.3, 3300)],
               "outros": [(1.5, 0.3, 700), (5.0, 0.3, 1100), (8.5, 0.3, 1500), (13.5, 0.3, 1900), (18.0, 0.3, 2300),
                          (22.5, 0.3, 2700), (27.0, 0.3, 3100)]}
unequal_tones = {"voce": [(1.0, 0.3, 500), (5.0, 0.3, 900), (9.0, 0.3, 1300), (11.0, 0.3, 1700)],
                 "outros": [(2.0, 0.3, 700), (6.0, 0.3, 1100), (10.0, 0.3, 1500), (13.0, 0.3, 1900),
                            (15.5, 0.3, 2300), (18.5, 0.3, 2700)]}
grid = {"voce": [500, 700, 900, 1100, 1300], "outros": [1700, 2000, 2300, 2600, 2900]}
long_tones = {ch: [(0.5 + 2 * n, 0.25, freqs[n % 5]) for n in range(300)] for ch, freqs in grid.items()}
for ch in ("voce", "outros"):
    write(first, ch, 30, first_tones[ch])
    write(long_id, ch, 600, long_tones[ch])
write(unequal, "voce", 12, unequal_tones["voce"])
write(unequal, "outros", 20, unequal_tones["outros"])
record(first, "Primeira", 30, 1773478800)
record(long_id, "Longa", 600, 1773482400)
record(unequal, "Desigual", 20, 1773486000)
segments = [{"start": 361.0, "end": 364.0, "speaker": "Você", "channel": "voce", "text": "Um trecho."},
            {"start": 380.0, "end": 383.0, "speaker": "Outros", "channel": "outros", "text": "Outro trecho."}]
open(f"{data}/transcripts/{long_id}.json", "w").write(json.dumps(segments, ensure_ascii=False))
open(f"{data}/transcripts/{first}.json", "w").write("[]")
open(f"{data}/transcripts/{unequal}.json", "w").write("[]")
print(json.dumps({"first": first_tones, "unequal": unequal_tones, "grid": grid}))
PY

# What the output plays, through every launch: 8 kHz mono.
parec --raw --device=speaker.monitor --rate=8000 --channels=1 --format=s16le --latency-msec=20 \
  --client-name=player-recorder > "$work/output.raw" 2>/dev/null &
recorder=$!
: > "$work/events"
: > "$work/results"

# One launch of the app with the probe in PHASE; its pointer presses and the
# recordings' moves are logged as "<launch> <name> <ms since the epoch>", the
# moment each was done (a press once xdotool has sent it: on a busy machine
# finding the window and starting xdotool take hundreds of milliseconds, which
# are not the app's).
launch() {
  local n=$1 phase=$2 delay=${3:-0}
  rm -f "$work"/*.png
  # "fresh": the WAV files alone at launch; the app makes the playback copies
  # again in its first seconds, while the first meeting opens and plays.
  if [ "$phase" = fresh ]; then rm -f "$data/recordings/"*.mp3; fi
  # Emptied here: the app, started in the background, opens its output a
  # moment later, and the wait below must not take the last launch's answer.
  : > "$work/app.out"
  sed -e "s|OUTPUT_DIR|\"$work\"|" -e "s|PHASE_NAME|\"$phase\"|" -e "s|FIRST_MEETING|\"$first\"|" \
    -e "s|LONG_MEETING|\"$long\"|" -e "s|UNEQUAL_MEETING|\"$unequal\"|" -e "s|PRESS_DELAY_MS|$delay|" \
    "$here/probe_player.js" > "$work/probe.js"
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
  pid=$!
  local deadline=$((SECONDS + 150)) done=" "
  until probe_line "$work/app.out" >/dev/null; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "launch $n ($phase): no answer from the page"; fi
    for marker in "$work"/*.png; do
      [ -e "$marker" ] || continue
      name=$(basename "$marker" .png)
      case "$done" in *" $name "*) continue ;; esac
      done="$done$name "
      case "$name" in
        do-away-*) mv "$data/recordings/${long}"_* "$work/away/"; name=do-away ;;
        do-back-*) mv "$work/away/${long}"_* "$data/recordings/"; name=do-back ;;
        *-at-*)
          read -r x y < <(sed -E 's/.*-at-([0-9]+)-([0-9]+)$/\1 \2/' <<<"$name")
          window=$(xdotool search --onlyvisible --name '^sorvalen$' 2>/dev/null | head -1 || true)
          [ -n "$window" ] || fail "no main window on the display"
          xdotool mousemove --window "$window" "$x" "$y" click 1
          name=${name%-at-*} ;;
      esac
      at=$(date +%s%3N)
      echo "$n $name $at" >> "$work/events"
    done
    sleep 0.05
  done
  echo "$n $(probe_line "$work/app.out")" >> "$work/results"
  stop_app
}

# The launches: PHASE[:DELAY_MS] each (PLAYER_LAUNCHES runs only some).
n=0
for _round in $(seq 1 "${PLAYER_ROUNDS:-2}"); do
  for one in ${PLAYER_LAUNCHES:-first:1000 fresh:3000 seek unequal unreadable}; do
    launch $n "${one%%:*}" "$(sed -n 's/^[a-z]*:\([0-9]*\)$/\1/p' <<<"$one")"
    n=$((n + 1))
  done
done

date +%s%3N > "$work/recording-end"
kill "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
recorder=""

cp "$work/results" "$out/player-probe.txt"
cp "$work/events" "$out/player-events.txt"
python3 "$here/player_heard.py" "$work/tones.json" "$work/events" "$work/results" "$work/recording-end" \
  "$work/output.raw" "$out/player.txt" || exit 1
echo "[player] ok"
