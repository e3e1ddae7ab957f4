#!/usr/bin/env bash
# The tray of the running app under a private X server and session bus:
#   tray_smoke.sh <sorvalen binary>
# There is no tray host on the bus, so the app must keep running; the
# indicator still exports its item and menu, which this script reads back over
# D-Bus: the title "Sorvalen", the menu rebuilt in English once the page
# reports its language, the disabled version line; then it clicks the update
# item with the update server unreachable and expects the failed label and
# the log line.
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 120 1280x1024 "$app"
fi

app=$2
work=$(mktemp -d /tmp/sorvalen-tray-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config NO_AT_BRIDGE=1
mkdir -p "$HOME/.sorvalen" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'mcp:\n  port: 0\n' > "$HOME/.sorvalen/config.yaml"
# An update server that refuses connections: port 9 on the loopback.
export SORVALEN_UPDATE_URL=http://127.0.0.1:9
export SORVALEN_UPDATE_PUBKEY=unused-key

"$app" --autostart > "$work/app.log" 2>&1 &
pid=$!

. "$(dirname "$(readlink -f "$0")")/../support/tray_menu.sh"
items() { tray_items "$owner"; }

owner=$(tray_owner)
[ -n "$owner" ] || { echo "FAIL: no tray item on the bus"; cat "$work/app.log"; exit 1; }

failed=0
check() { if [ "$1" != "$2" ]; then echo "FAIL: $3: got '$1', want '$2'"; failed=1; else echo "ok: $3"; fi; }

title=$(gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/sorvalen \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
check "$title" "(<'Sorvalen'>,)" "title stands in for the tooltip"

# The page reports its language (English under this locale) with
# set_ui_language, which rebuilds the menu in English.
want="Open Sorvalen|true;Start recording|true;Settings|true;Sorvalen v0.2.3|false;Check for updates|true;Diagnostics|true;Open data folder|true;Copy MCP server status|true;Quit|true;"
labels=""
for _ in $(seq 1 80); do
  labels=$(items | cut -d'|' -f2,3 | tr '\n' ';')
  [ "$labels" = "$want" ] && break
  sleep 0.25
done
check "$labels" "$want" "idle menu rebuilt in the page's language"
check "$(gdbus call --session --dest "$owner" --object-path /org/ayatana/NotificationItem/sorvalen \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)" "(<'Sorvalen'>,)" "title after the rebuild"

update_id=$(items | grep -a '|Check for updates|' | cut -d'|' -f1)
tray_click "$owner" "$update_id" || { echo "FAIL: click"; failed=1; }
got=""
for _ in $(seq 1 40); do
  got=$(items | grep "^$update_id|" | cut -d'|' -f2 || true)
  [ "$got" = "Update failed. Try again" ] && break
  sleep 0.25
done
check "$got" "Update failed. Try again" "unreachable update server"
if grep -q '^\[tray\] verificar atualização: ' "$work/app.log"; then echo "ok: log line"; else echo "FAIL: no log line"; failed=1; fi

kill -0 "$pid" 2>/dev/null && { echo "ok: the app runs without a tray host"; } || { echo "FAIL: the app ended"; failed=1; }
[ $failed -eq 0 ] || cat "$work/app.log"
exit $failed
