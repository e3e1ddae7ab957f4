#!/usr/bin/env bash
# An update's restart, on the running app under a private X server and bus:
#   update_restart.sh <sorvalen binary> <sorvalen_bench_update_signer binary> [plain|autostart|package]
# A copy of the app runs with its MCP server on a fixed port; a local feed
# offers the same program signed as 9.9.9 (once, then an older version); the
# page installs it and restarts through the shell, which replaces the program
# in the same process. The new image must serve MCP on the same port (the
# port of the same data folder's config.yaml): its log says it listens a
# second time (no "Address already in use"), one socket listens on the port,
# and an agent's `initialize` is answered.
# The app comes back as the user left it, not as it was launched:
#   plain      launched with no argument;
#   autostart  launched at login ("--autostart", no window); the user opens the
#              window (a second launch) and installs from it;
#   package    launched with a package, which the user looks at and declines;
#   waiting    launched with a package, which the user looks at and leaves
#              unanswered: the new image offers it again;
#   tray       installed from the tray with a slow download, during which the
#              user starts a recording (on a private sound server): the app
#              does not restart while it records or its meeting is transcribed
#              (the tray's update item says so); stopped, and its meeting's
#              work over, the app restarts, the meeting whole (not cut short,
#              not taken up again by the new image).
# In each the new image shows its window, offers no package (but the one left
# waiting) and has imported nothing.
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  signer=$(readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 180 1280x1024 "$app" "$signer" "${3:-plain}"
fi

app=$2
signer=$3
mode=$4
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-restart-XXXXXX)
pid=""
feed=""
rig_script=$here/../capture/pulse_rig.sh
cleanup() {
  for p in $pid $feed; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ "$mode" = tray ] && "$rig_script" stop "$work/rig" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "[update-restart] $1" >&2
  grep -a '\[mcp\]\|\[tray\]\|update' "$work/app.err" >&2 || true
  exit 1
}

. "$here/../support/app_home.sh"
. "$here/../support/tray_menu.sh"
if [ "$mode" = tray ]; then
  "$rig_script" start "$work/rig" > /dev/null || fail "the sound server did not start"
  app_home_on_rig "$work"
else
  app_home "$work"
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'mcp:\n  port: %s\n' "$port" > "$HOME/.sorvalen/config.yaml"

# The app runs from a copy, which the install replaces; the package is the
# same program, signed as the updater's tests sign.
cp "$app" "$work/sorvalen"
mkdir -p "$work/pkg"
cp "$app" "$work/pkg/sorvalen-9.9.9"
"$signer" "$work/pkg/sorvalen-9.9.9" "timestamp:1700000000	file:sorvalen-9.9.9	version:9.9.9" > "$work/signed"
pubkey=$(head -1 "$work/signed")
tail -n +2 "$work/signed" > "$work/signature"

# The first image's page (the feed offers 9.9.9): the package offered at
# launch, if any, is previewed and declined (not imported); once the window
# is on the screen, the update is installed and the app restarted. The new
# image's page (the feed offers nothing newer) answers what it started with.
{ echo "const MODE = \"$mode\";"; cat <<'EOF'
const bridge = window.__SORVALEN__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let last = null;
for (let i = 0; i < 60; i++) {
  try {
    const found = await bridge.invoke("shell:update_check");
    if (!found || !found.version) {
      return { image: "new", pending: await bridge.invoke("take_pending_package"),
               sessions: (await bridge.invoke("list_sessions")).length };
    }
    const pending = await bridge.invoke("take_pending_package");
    if (pending) await bridge.invoke("preview_meeting_package", { path: pending });
    if (pending && MODE === "package") await bridge.invoke("decline_meeting_package", { path: pending });
    while (document.visibilityState !== "visible") await sleep(100);
    if (MODE === "tray") return { image: "first" };  // installed from the tray
    await bridge.invoke("shell:update_install");
    await bridge.invoke("shell:restart");
  } catch (e) {
    last = String(e).slice(0, 200);
  }
  await sleep(1000);
}
return { image: "first", last };
EOF
} > "$work/probe.js"

cat > "$work/feed.py" <<'EOF'
import http.server, json, os, sys, time
package, signature, hold = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
served = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/v1/updates/linux-x86_64/latest.json":
            port = self.server.server_address[1]
            body = json.dumps({"version": "9.9.9" if served[0] == 0 else "0.0.1", "signature": signature,
                               "url": f"http://127.0.0.1:{port}/pkg/sorvalen-9.9.9"}).encode()
        elif self.path == "/pkg/sorvalen-9.9.9":
            # A slow download: held while the hold file exists.
            open(hold + ".asked", "w").close()
            while os.path.exists(hold):
                time.sleep(0.1)
            with open(package, "rb") as f:
                body = f.read()
            served[0] += 1
        else:
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
[ "$mode" = tray ] && : > "$work/hold"
python3 "$work/feed.py" "$work/pkg/sorvalen-9.9.9" "$work/signature" "$work/hold" > "$work/feed.port" &
feed=$!
for _ in $(seq 1 100); do [ -s "$work/feed.port" ] && break; sleep 0.1; done
[ -s "$work/feed.port" ] || fail "the feed did not start"

# A package as another machine's app exported it.
printf '{"magic":"sorvalen.meeting","version":1,"record":{"id":"20260314-093005-123","title":"T","state":"done","started_at":1}}' \
  > "$work/reunião.sorv"
case $mode in
  plain) args=() ;;
  autostart) args=(--autostart) ;;
  package|waiting) args=("$work/reunião.sorv") ;;
  tray) args=() ;;
  *) fail "unknown mode $mode" ;;
esac

export SORVALEN_UPDATE_URL="http://127.0.0.1:$(cat "$work/feed.port")" SORVALEN_UPDATE_PUBKEY="$pubkey"
SORVALEN_PROBE_SCRIPT="$work/probe.js" "$work/sorvalen" "${args[@]}" > "$work/app.out" 2> "$work/app.err" &
pid=$!
if [ "$mode" = autostart ]; then
  # Started at login, no window: the user opens it by starting the app again,
  # which hands over to the running one and ends.
  for _ in $(seq 1 300); do
    grep -aq "ouvindo em http://127.0.0.1:$port/mcp" "$work/app.err" && break
    sleep 0.1
  done
  timeout 30 "$work/sorvalen" > /dev/null 2>&1 || fail "the second launch did not end"
fi

listening() { grep -ac "ouvindo em http://127.0.0.1:$port/mcp" "$work/app.err"; }
if [ "$mode" = tray ]; then
  owner=$(tray_owner)
  [ -n "$owner" ] || fail "no tray item on the bus"
  # item LABEL: the id of the tray item whose label starts with LABEL, waiting for it.
  item() {
    local id="" _
    for _ in $(seq 1 200); do
      id=$(tray_items "$owner" | grep -a "^[0-9]*|$1" | head -1 | cut -d'|' -f1)
      [ -n "$id" ] && break
      sleep 0.1
    done
    echo "$id"
  }
  id=$(item "Check for updates") && [ -n "$id" ] || fail "tray: no update item"
  tray_click "$owner" "$id"
  id=$(item "Install v9.9.9") && [ -n "$id" ] || fail "tray: the update was not offered"
  tray_click "$owner" "$id"
  for _ in $(seq 1 300); do [ -e "$work/hold.asked" ] && break; sleep 0.1; done
  [ -e "$work/hold.asked" ] || fail "tray: the package was not asked for"
  # While the package downloads, the user starts a recording from the tray.
  id=$(item "Start recording") && [ -n "$id" ] || fail "tray: no record item"
  tray_click "$owner" "$id"
  stop=$(item "Stop recording") && [ -n "$stop" ] || fail "tray: the recording did not start"
  rm -f "$work/hold"
  id=$(item "v9.9.9 installed: restarts when recording and transcription end")
  [ -n "$id" ] || fail "tray: the update item does not say the restart waits: $(tray_items "$owner" | tr '\n' ';')"
  [ "$(listening)" -eq 1 ] && kill -0 "$pid" 2>/dev/null || fail "tray: the app restarted while recording"
  stop=$(item "Stop recording")
  tray_click "$owner" "$stop"
  echo "[update-restart] tray: installed during a recording; the restart waited for it"
fi
for _ in $(seq 1 1200); do
  [ "$(listening)" -ge 2 ] && break
  grep -aq 'não consegui abrir' "$work/app.err" && fail "the new image could not open its port"
  kill -0 "$pid" 2>/dev/null || fail "the app ended"
  sleep 0.1
done
[ "$(listening)" -ge 2 ] || fail "the app did not restart (or its new image never listened)"
kill -0 "$pid" 2>/dev/null || fail "the app ended after its restart"
[ "$(ss -Hltn "sport = :$port" | wc -l)" -eq 1 ] || fail "not exactly one socket listens on port $port"
reply=$(curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}' \
  "http://127.0.0.1:$port/mcp")
[ "$reply" = 200 ] || fail "initialize after the restart: HTTP $reply"
echo "[update-restart] the new image serves MCP on port $port"

# What the new image's page found.
for _ in $(seq 1 600); do
  grep -aq '^probe: .*"image":"new"' "$work/app.out" && break
  sleep 0.1
done
line=$(grep -a '^probe: ' "$work/app.out" | tail -1)
[ -n "$line" ] || fail "$mode: the new image's page never answered"
waiting_package=""
[ "$mode" = waiting ] && waiting_package="$work/reunião.sorv"
python3 - "${line#probe: }" "$waiting_package" "$mode" <<'EOF' || fail "$mode: the new image did not start as the user left it: $line"
import json, sys
probe = json.loads(sys.argv[1])
result = probe.get("result") or {}
pending = sys.argv[2] if sys.argv[2] else None
sessions = 1 if sys.argv[3] == "tray" else 0
sys.exit(0 if (result.get("image") == "new" and result.get("pending") == pending
               and result.get("sessions") == sessions and probe["visible"]["main"] is True) else 1)
EOF
echo "[update-restart] $mode: the new image shows its window, offers ${waiting_package:-no package}, imported nothing"
if [ "$mode" = tray ]; then
  # The meeting recorded across the install: whole, its work over before the restart.
  python3 - "$HOME/.sorvalen/notes" <<'EOF' || fail "tray: the meeting was cut short or taken up again by the new image"
import glob, json, sys
records = [json.load(open(p)) for p in glob.glob(sys.argv[1] + "/*.json")]
r = records[0] if len(records) == 1 else {}
print("[update-restart] tray: the meeting:", {k: r.get(k) for k in ("state", "duration_seconds", "progress", "error")})
sys.exit(0 if r.get("state") in ("done", "error") and (r.get("duration_seconds") or 0) > 0
         and "retomada" not in (r.get("progress") or "") else 1)
EOF
fi
