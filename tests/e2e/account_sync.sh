#!/usr/bin/env bash
# End to end: sign-in through the browser and the deep link, then a sync
# round, with the real app under a private X server and session bus:
#   account_sync.sh <sorvalen binary> <fake service binary> <output folder>
# The fake service answers as a small working service; a fake browser records
# the sign-in address. The browser's way back is a second launch with
# "sorvalen://auth?code=…&state=…" (through the desktop's handler of the
# scheme, which the app registered), that signs the app in; the overlay then
# holds the token (0600), and a sync round pulls a meeting and a folder list
# and pushes the local meeting's edit.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  fake=$(readlink -f "$2")
  out=$(mkdir -p "$3" && readlink -f "$3")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 170 1280x1024 "$app" "$fake" "$out"
fi

app=$2
fake=$3
out=$4
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-e2e-sync-XXXXXX)
pid=""
fake_pid=""
cleanup() {
  for p in $pid $fake_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  # The web process may still be writing its shader cache as it ends.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null || true; }
}
trap cleanup EXIT

. "$here/../support/app_home.sh"
app_home "$work"

failed=0
fail() { echo "[e2e-sync] FAIL: $*"; failed=1; }
. "$here/../support/wait_for.sh"

local_id=20260310-090000-000
remote_id=20260311-100000-000
printf '{\n  "id": "%s",\n  "title": "Local",\n  "state": "done",\n  "started_at": 1773133200.0\n}' "$local_id" \
  > "$HOME/.sorvalen/notes/$local_id.json"

# ---- the fake service, with one meeting and one folder list in its feed ----
cat > "$work/script.json" <<JSON
{"feed": [
  {"kind": "meeting", "id": "$remote_id", "updated_at": 1773219600000, "deleted": false,
   "payload": {"record": {"id": "$remote_id", "title": "Do outro computador", "state": "done",
                          "started_at": 1773219600.0, "duration_seconds": 60.0},
               "note_md": "# Resumo", "private_notes": "",
               "segments": [{"start": 0.0, "end": 2.0, "speaker": "Outros", "channel": "outros", "text": "bom dia"}],
               "participants": null}},
  {"kind": "folders", "id": "all", "updated_at": 1773219600001, "deleted": false,
   "payload": [{"id": "fld-20260311-100000-000", "title": "Clientes", "description": "",
                "created_at": 1773219600.0, "session_ids": ["$remote_id"]}]}
]}
JSON
"$fake" --port 0 --account ana@example.com --script "$work/script.json" --log "$work/requests.log" \
  >"$work/fake.out" 2>&1 &
fake_pid=$!
wait_for 10 grep -q '^listening on ' "$work/fake.out" || { echo "fake service did not start"; exit 1; }
export SORVALEN_SERVICE_URL=$(sed -n 's/^listening on //p' "$work/fake.out")

# ---- a fake browser: the desktop's handler of http and https records the address ----
cat > "$work/browser.sh" <<SH
#!/bin/sh
printf '%s\n' "\$1" >> "$work/browser.log"
SH
chmod +x "$work/browser.sh"
cat > "$XDG_DATA_HOME/applications/fake-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=$work/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"

# ---- the app ----
sed -e "s/LOCAL_ID/$local_id/g" -e "s/REMOTE_ID/$remote_id/g" "$here/account_sync_probe.js" > "$work/probe.js"
SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

if ! wait_for 40 test -s "$work/browser.log"; then
  fail "the sign-in page was not opened"
  cat "$work/app.err" >&2
  exit 1
fi
url=$(head -n1 "$work/browser.log")
echo "[e2e-sync] browser opened $url"
case "$url" in
  "$SORVALEN_SERVICE_URL/app-login?challenge="*"&state="*"&scheme=sorvalen") ;;
  *) fail "sign-in address: $url" ;;
esac
state=$(sed -n 's/.*[?&]state=\([^&]*\).*/\1/p' <<<"$url")

# The desktop entry that makes the app the scheme's handler.
entry=$XDG_DATA_HOME/applications/sorvalen-url-handler.desktop
grep -qxF "MimeType=x-scheme-handler/sorvalen;" "$entry" || fail "handler entry: $(cat "$entry" 2>&1)"
grep -qxF "Exec=\"$app\" %u" "$entry" || fail "handler entry Exec: $(grep Exec "$entry" 2>&1)"
handler=$(gio mime x-scheme-handler/sorvalen 2>&1 || true)
grep -q "sorvalen-url-handler.desktop" <<<"$handler" || fail "default handler: $handler"

# ---- the browser comes back: the desktop starts the handler with the address ----
set +e
timeout 20 gio open "sorvalen://auth?code=e2e&state=$state"
rc=$?
set -e
[ $rc -eq 0 ] || fail "opening the deep link exited with $rc"

if wait_for 60 probe_line "$work/app.out" >/dev/null; then
  line=$(probe_line "$work/app.out")
  echo "[e2e-sync] $line"
  grep -qF '"failures":[]' <<<"$line" || fail "page checks: $line"
  grep -qF '"email":"ana@example.com"' <<<"$line" || fail "signed-in e-mail: $line"
  grep -qF '"remote_title":"Do outro computador"' <<<"$line" || fail "pulled meeting: $line"
  grep -qF '"folders":["Clientes"]' <<<"$line" || fail "pulled folders: $line"
  grep -qF '"details":{"email":"ana@example.com"}' <<<"$line" || fail "account check: $line"
else
  fail "no answer from the page"
  cat "$work/app.err" >&2
fi

overlay=$HOME/.sorvalen/settings.local.json
grep -qF '"token": "tok-e2e"' "$overlay" || fail "token not in the overlay: $(cat "$overlay" 2>&1)"
[ "$(stat -c %a "$overlay")" = 600 ] || fail "overlay mode $(stat -c %a "$overlay")"
grep -q 'code_verifier' "$work/requests.log" || fail "no code exchange"

# The local edit goes out with the push.
pushed() { grep '"path":"/v1/sync/push"' "$work/requests.log" | grep -qF 'Editada aqui'; }
wait_for 30 pushed || fail "the local edit was not pushed: $(grep -c sync/push "$work/requests.log" || true) pushes"
[ -f "$HOME/.sorvalen/transcripts/$remote_id.txt" ] || fail "pulled transcript missing"
grep -q '"account": "ana@example.com"' "$HOME/.sorvalen/sync.json" || fail "sync state: $(cat "$HOME/.sorvalen/sync.json" 2>&1)"
grep -qF "Bearer tok-e2e" "$work/requests.log" || fail "sync without the token"
if grep -q "tok-e2e" "$work/app.err"; then fail "the token reached the log"; fi

import -window root "$out/account-sync.png" 2>/dev/null || true
[ $failed -eq 0 ] && echo "[e2e-sync] ok"
exit $failed
