#!/usr/bin/env bash
# End to end: a deletion made on another device reaches this one while the
# meeting is being summarised here. The real app, signed in, under a private X
# server and session bus; the fake service as a working service whose feed
# gets the deletion when the summary's chat request arrives, and which answers
# that request only after a sync pull has come in:
#   busy_sync.sh <sorvalen binary> <fake service binary>
# The summary ends well, and then the deletion applies: the meeting's files
# go and it is never pushed back as not deleted.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  fake=$(readlink -f "$2")
  exec timeout 170 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
    bash "$(readlink -f "$0")" --inner "$app" "$fake"
fi

app=$2
fake=$3
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-e2e-busy-sync-XXXXXX)
pid=""
fake_pid=""
cleanup() {
  for p in $pid $fake_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null || true; }
}
trap cleanup EXIT

. "$here/../support/app_home.sh"
app_home "$work"
data=$HOME/.sorvalen
mkdir -p "$data/transcripts"
printf '{\n  "account": {\n    "email": "ana@example.com",\n    "token": "tok-busy"\n  }\n}' > "$data/settings.local.json"
chmod 600 "$data/settings.local.json"

failed=0
fail() { echo "[e2e-busy-sync] FAIL: $*"; failed=1; }
. "$here/../support/wait_for.sh"

# Two meetings already exchanged with the service at their files' time.
meeting_id=20260310-090000-000
other_id=20260309-090000-000
exchanged_s=1773133200
for id in $meeting_id $other_id; do
  printf '{\n  "id": "%s",\n  "title": "Reunião",\n  "state": "done",\n  "started_at": 1773133200.0,\n  "duration_seconds": 60.0\n}' \
    "$id" > "$data/notes/$id.json"
  printf '[00:00:01] Você: vamos fechar o orçamento' > "$data/transcripts/$id.txt"
  touch -d "@$exchanged_s" "$data/notes/$id.json"
done
printf '{\n  "account": "ana@example.com",\n  "cursor": 0,\n  "meetings": {\n    "%s": %s000,\n    "%s": %s000\n  },\n  "folders_version": 0,\n  "folders_base": null,\n  "folders_remote_at": 0,\n  "tombstones": {}\n}' \
  "$meeting_id" "$exchanged_s" "$other_id" "$exchanged_s" > "$data/sync.json"

cat > "$work/script.json" <<JSON
{"tokens": ["tok-busy"],
 "paths": {"/v1/chat/completions": [{"chat": "TITULO: Orçamento fechado\n\n## Orçamento\n- fechado"}]},
 "feed_during_chat": [
   {"kind": "meeting", "id": "$meeting_id", "updated_at": $((exchanged_s + 100))000, "deleted": true, "payload": null}
 ]}
JSON
"$fake" --port 0 --account ana@example.com --script "$work/script.json" --log "$work/requests.log" \
  >"$work/fake.out" 2>&1 &
fake_pid=$!
wait_for 10 grep -q '^listening on ' "$work/fake.out" || { echo "fake service did not start"; exit 1; }
export SORVALEN_SERVICE_URL=$(sed -n 's/^listening on //p' "$work/fake.out")

sed -e "s/MEETING_ID/$meeting_id/g" -e "s/OTHER_ID/$other_id/g" "$here/busy_sync_probe.js" > "$work/probe.js"
SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

if wait_for 60 grep -q '^probe: ' "$work/app.out"; then
  line=$(grep '^probe: ' "$work/app.out")
  echo "[e2e-busy-sync] $line"
  grep -qF '"summary":"ok"' <<<"$line" || fail "summary: $line"
else
  fail "no answer from the page"
  cat "$work/app.err" >&2
fi

# The deletion was pulled while the summary ran ...
pulls_during=$(awk '/"path":"\/v1\/chat\/completions"/{chat=1} chat && /"path":"\/v1\/sync\/pull"/{n++} END{print n+0}' "$work/requests.log")
[ "$pulls_during" -ge 1 ] || fail "no pull while the summary ran"
# ... and applies once it is over: the meeting goes, here and for good.
wait_for 30 test ! -e "$data/notes/$meeting_id.json" || fail "the meeting is still here: $(cat "$data/notes/$meeting_id.json")"
[ ! -e "$data/notes/$meeting_id.md" ] || fail "its note file is still here"
if grep '"path":"/v1/sync/push"' "$work/requests.log" | grep -qF "\\\"id\\\":\\\"$meeting_id\\\""; then
  fail "the meeting was pushed back: $(grep '"path":"/v1/sync/push"' "$work/requests.log" | grep -F "$meeting_id" | head -n1)"
fi
grep -q '\[sync\] pull: meeting '"$meeting_id"' ocupado aqui' "$work/app.err" || fail "no line about the held change: $(grep '\[sync\]' "$work/app.err" || true)"
[ -e "$data/notes/$other_id.json" ] || fail "the other meeting went too"

[ $failed -eq 0 ] && echo "[e2e-busy-sync] ok"
exit $failed
