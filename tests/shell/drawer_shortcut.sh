#!/usr/bin/env bash
# The search shortcut in the real main window with the window's normal motion,
# under a private X server: with the sidebar collapsed, Ctrl+K and a word typed
# at once by the keyboard (xdotool) must open the drawer and land in its
# search box (probe_drawer.js reads it back).
# Then Escape closes it and "xy" typed after the fade must not reach its
# hidden search box: the focus is on the rail's meetings button (a picture of
# the window then is saved in <screenshot folder>).
#   drawer_shortcut.sh <sorvalen binary> [<screenshot folder>]
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  shots=$(mkdir -p "${2:-/tmp}" && readlink -f "${2:-/tmp}")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 150 1280x1024 "$app" "$shots"
fi

app=$2
shots=$3
here=$(dirname "$(readlink -f "$0")")
. "$here/../support/wait_for.sh"
work=$(mktemp -d /tmp/sorvalen-drawer-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "[drawer-shortcut] FAIL: $*"
  echo "--- app log:"; tail -20 "$work/app.err"; echo "--- page:"; cat "$work/app.out"
  exit 1
}

. "$here/../support/app_home.sh"
app_home "$work"
printf 'mcp:\n  port: 0\naccount:\n  token: drawer-token\n  email: ana@example.com\n' > "$HOME/.sorvalen/config.yaml"
for id in 20260314-090000 20260314-100000; do
  printf '{"id": "%s", "title": "Diária %s", "state": "done", "started_at": 0, "ended_at": null, "duration_seconds": 0, "has_summary": false, "error": null, "progress": ""}' \
    "$id" "$id" > "$HOME/.sorvalen/notes/$id.json"
done

sed -e "s|OUTPUT_DIR|\"$work\"|" "$here/probe_drawer.js" > "$work/probe.js"
SORVALEN_SERVICE_URL=http://127.0.0.1:9 SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

deadline=$((SECONDS + 60))
until [ -e "$work/ready.png" ]; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "the sidebar never collapsed"; fi
  sleep 0.2
done
window=$(xdotool search --onlyvisible --name '^sorvalen$' 2>/dev/null | head -1 || true)
[ -n "$window" ] || fail "no main window on the display"
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" ctrl+k
xdotool type --window "$window" --delay 30 "diar"
deadline=$((SECONDS + 30))
until [ -e "$work/typed.png" ]; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "the typed word never reached the page"; fi
  sleep 0.2
done
xdotool key --window "$window" Escape
sleep 0.6  # the drawer's fade (260 ms) is over: it is hidden
xdotool type --window "$window" --delay 30 "xy"

deadline=$((SECONDS + 30))
until probe_line "$work/app.out" >/dev/null; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then fail "no answer from the page"; fi
  sleep 0.2
done
line=$(probe_line "$work/app.out")
echo "[drawer-shortcut] $line"
python3 - "$line" <<'PY' || fail "the typed word did not reach the drawer's search box"
import json, sys
r = json.loads(sys.argv[1][len("probe: "):])["result"]
ok = r.get("reduced") is False and r.get("drawer") == "open" and r.get("value") == "diar" and r.get("focused") is True
sys.exit(0 if ok else 1)
PY
python3 - "$line" <<'PY' || fail "what was typed after Escape reached the closed drawer, or the focus is not on the rail"
import json, sys
a = json.loads(sys.argv[1][len("probe: "):])["result"].get("after", {})
ok = a.get("drawer") == "closed" and "xy" not in (a.get("value") or "") and a.get("focus") in ("Reuniões", "Meetings") and a.get("inert") is True
sys.exit(0 if ok else 1)
PY
mkdir -p "$shots"
cp "$work/closed.png" "$shots/drawer-closed-after-typing.png"
echo "[drawer-shortcut] ok"
