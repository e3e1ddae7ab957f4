#!/usr/bin/env bash
# Where the main window comes back, on the real app under a private X server
# (one 1280x1024 screen) and bus:
#   window_position.sh <sorvalen binary>
# A saved position on the screen is restored as saved; one that leaves the
# window's title strip on no monitor (a monitor unplugged since, a damaged
# state file, the strip above the screen's top) brings the window back
# centred on the screen instead, at its saved size.
# Then as a user: the window moved, closed with its close button, the app
# quit from the tray and started again: the window comes back where it was
# moved (what the hidden window would answer is not saved over it).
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

# launch PROBE: starts the app with the page's probe PROBE; `line` is its answer.
launch() {
  : > "$work/app.out"  # here: the launch below opens it a moment later, and the wait must not read the last launch's
  SORVALEN_PROBE_SCRIPT=$1 "$app" > "$work/app.out" 2> "$work/app.err" &
  pid=$!
  line=""
  local _
  for _ in $(seq 1 600); do
    line=$(grep -a '^probe: ' "$work/app.out" | tail -1)
    [ -n "$line" ] && break
    sleep 0.1
  done
}

# place <saved x> <saved y> <expected x> <expected y> [centred]: the page's
# view of its window; for a centred one also the X server's, whose window
# (with the frame's shadow around it) must have its centre at the screen's.
place() {
  printf '{"main": {"width": 900, "height": 600, "x": %d, "y": %d, "maximized": false}}' "$1" "$2" \
    > "$XDG_CONFIG_HOME/sorvalen/.window-state.json"
  launch "$work/probe.js"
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
place -50 0 -50 0                 # partly on the screen, its title strip on it: as saved
place -50 -40 190 212 centred     # its title strip above the screen
place 1181 100 190 212 centred    # 99 pixels of its title strip on the screen
place -4005 2995 190 212 centred  # on no monitor
place 1280 100 190 212 centred    # just right of the only monitor

# ---- moved, closed, quit from the tray, started again ----
. "$here/../support/tray_menu.sh"
rm -f "$XDG_CONFIG_HOME/sorvalen/.window-state.json"
# The page's view of its place and where its close button is (in the page).
cat > "$work/probe-close.js" <<'PROBE'
const bridge = window.__SORVALEN__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let i = 0; i < 100 && document.visibilityState !== "visible"; i++) await sleep(100);
let close = null;
for (let i = 0; i < 100 && !close; i++) {
  close = document.querySelector(".titlebar-close");
  if (!close) await sleep(100);
}
const box = close.getBoundingClientRect();
const position = await bridge.invoke("shell:window", { op: "outer_position" });
return { x: position.x, y: position.y, close_x: Math.round(box.x + box.width / 2), close_y: Math.round(box.y + box.height / 2) };
PROBE
launch "$work/probe-close.js"
read -r page_x page_y close_x close_y <<<"$(python3 -c '
import json, sys
r = json.loads(sys.argv[1]).get("result") or {}
print(r.get("x"), r.get("y"), r.get("close_x"), r.get("close_y"))' "${line#probe: }")"
id=$(xwininfo -root -tree | awk '$2 == "\"sorvalen\":" {print $1; exit}')
x_at() { xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2} END {print x+0, y+0}'; }
read -r win_x win_y <<<"$(x_at)"
# The page's place is its frame's; the X window may reach beyond it (the shadow).
dx=$((page_x - win_x)) dy=$((page_y - win_y))
echo "[window-position] first place: page $page_x,$page_y, X window $win_x,$win_y, close button at $close_x,$close_y"
# The user moves the window (as a window manager does it for them) …
# (its close button still on the screen).
xdotool windowmove "$id" 120 250
for _ in $(seq 1 50); do [ "$(x_at)" = "120 250" ] && break; sleep 0.1; done
[ "$(x_at)" = "120 250" ] || fail "the window did not move: $(x_at)"
moved_x=$((120 + dx)) moved_y=$((250 + dy))
# … closes it with its close button …
xdotool mousemove --window "$id" $((close_x + dx)) $((close_y + dy)) click 1
for _ in $(seq 1 50); do xwininfo -id "$id" | grep -q IsUnMapped && break; sleep 0.1; done
xwininfo -id "$id" | grep -q IsUnMapped || fail "the close button did not hide the window"
saved() { python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["main"]; print(m["x"], m["y"])' \
  "$XDG_CONFIG_HOME/sorvalen/.window-state.json" 2>/dev/null; }
[ "$(saved)" = "$moved_x $moved_y" ] || fail "closed at $moved_x,$moved_y: the state file says $(saved)"
# … and quits from the tray.
owner=$(tray_owner)
[ -n "$owner" ] || fail "no tray item on the bus"
quit_id=$(tray_items "$owner" | grep -a '|Quit|\||Sair|' | cut -d'|' -f1)
tray_click "$owner" "$quit_id" || fail "the tray's quit could not be clicked"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the tray's quit did not end the app"
wait "$pid" 2>/dev/null
pid=""
[ "$(saved)" = "$moved_x $moved_y" ] || fail "quit from the tray after the close: the state file says $(saved), not $moved_x,$moved_y"
echo "[window-position] moved to $moved_x,$moved_y, closed and quit: the state file says $(saved)"
# Started again: where it was moved.
launch "$work/probe.js"
python3 - "${line#probe: }" "$moved_x" "$moved_y" <<'CHECK' || fail "started again: expected $moved_x,$moved_y: $line"
import json, sys
r = json.loads(sys.argv[1]).get("result") or {}
sys.exit(0 if (r.get("x"), r.get("y")) == (int(sys.argv[2]), int(sys.argv[3])) else 1)
CHECK
echo "[window-position] started again: ${line#probe: }"

[ $failed -eq 0 ] && echo "[window-position] ok"
exit $failed
