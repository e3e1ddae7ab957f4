#!/usr/bin/env bash
# Where the main window comes back, on the real app under a private X server
# (one 1280x1024 screen) and bus:
#   window_position.sh <sorvalen binary>
# A saved position on the screen is restored as saved; one on no monitor (a
# monitor unplugged since, a damaged state file) brings the window back
# centred on the screen instead, at its saved size.
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 150 1280x1024 "$app"
fi

app=$2
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-position-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "[window-position] FAIL: $*" >&2; failed=1; }

. "$here/../support/app_home.sh"
app_home "$work"
mkdir -p "$XDG_CONFIG_HOME/sorvalen"

# The page reads its window's place once the window is on the screen.
cat > "$work/probe.js" <<'PROBE'
const bridge = window.__SORVALEN__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let i = 0; i < 100 && document.visibilityState !== "visible"; i++) await sleep(100);
const position = await bridge.invoke("shell:window", { op: "outer_position" });
const size = await bridge.invoke("shell:window", { op: "outer_size" });
return { x: position.x, y: position.y, width: size.width, height: size.height };
PROBE

# place <saved x> <saved y> <expected x> <expected y> [centred]: the page's
# view of its window; for a centred one also the X server's, whose window
# (with the frame's shadow around it) must have its centre at the screen's.
place() {
  printf '{"main": {"width": 900, "height": 600, "x": %d, "y": %d, "maximized": false}}' "$1" "$2" \
    > "$XDG_CONFIG_HOME/sorvalen/.window-state.json"
  : > "$work/app.out"  # here: the launch below opens it a moment later, and the wait must not read the last launch's
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" > "$work/app.out" 2> "$work/app.err" &
  pid=$!
  local line="" _
  for _ in $(seq 1 600); do
    line=$(grep -a '^probe: ' "$work/app.out" | tail -1)
    [ -n "$line" ] && break
    sleep 0.1
  done
  echo "[window-position] saved at $1,$2: ${line#probe: }"
  python3 - "${line#probe: }" "$3" "$4" <<'CHECK' || fail "saved at $1,$2: expected $3,$4 (900x600): $line"
import json, sys
probe = json.loads(sys.argv[1])
r = probe.get("result") or {}
sys.exit(0 if (r.get("x"), r.get("y"), r.get("width"), r.get("height"), probe["visible"]["main"])
         == (int(sys.argv[2]), int(sys.argv[3]), 900, 600, True) else 1)
CHECK
  if [ "${5:-}" = centred ]; then
    local id info x y w h
    id=$(xwininfo -root -tree | awk '$2 == "\"sorvalen\":" {print $1; exit}')
    info=$(xwininfo -id "$id" 2>&1)
    read -r x y w h <<<"$(awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
      /^ *Width/ {w=$2} /^ *Height/ {h=$2} END {print x, y, w, h}' <<<"$info")"
    [ $((x + w / 2)) -eq 640 ] && [ $((y + h / 2)) -eq 512 ] && grep -q 'IsViewable' <<<"$info" ||
      fail "saved at $1,$2: the X window is at $x,$y ${w}x$h, not centred on the screen"
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

place 150 100 150 100             # on the screen: as saved
place -50 -40 -50 -40             # partly on the screen: as saved
place -4005 2995 190 212 centred  # on no monitor
place 1280 100 190 212 centred    # just right of the only monitor

[ $failed -eq 0 ] && echo "[window-position] ok"
exit $failed
