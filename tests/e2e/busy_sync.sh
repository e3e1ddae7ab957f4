#!/usr/bin/env bash
# End to end: a change made on another device reaches this one while the
# meeting is being summarised here. The real app, signed in, under a private X
# server and session bus; the fake service as a working service whose feed
# gets the change when the summary's chat request arrives, and which answers
# that request only after a sync pull has come in:
#   busy_sync.sh <sorvalen binary> <fake service binary>
# Two runs. A deletion: the summary ends well, and then the deletion applies:
# the meeting's files go and it is never pushed back as not deleted. A rename
# made before the summary: the summary is the newer edit, so it stays (record
# and note file) and the meeting goes out with it.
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
top=$(mktemp -d /tmp/sorvalen-e2e-busy-sync-XXXXXX)
pid=""
fake_pid=""
stop_all() {
  for p in $pid $fake_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pid=""
  fake_pid=""
}
cleanup() {
  stop_all
  rm -rf "$top" 2>/dev/null || { sleep 1; rm -rf "$top" 2>/dev/null || true; }
}
trap cleanup EXIT

failed=0
fail() { echo "[e2e-busy-sync] FAIL ($change): $*"; failed=1; }
. "$here/../support/wait_for.sh"
. "$here/../support/app_home.sh"

meeting_id=20260310-090000-000
other_id=20260309-090000-000
exchanged_s=1773133200

# One run of the app against a fresh home; $1 is the change made elsewhere:
# "deletion" or "rename".
run() {
  change=$1
  work=$top/$change
  mkdir -p "$work"
  app_home "$work"
  data=$HOME/.sorvalen
  mkdir -p "$data/transcripts"
  printf '{\n  "account": {\n    "email": "ana@example.com",\n    "token": "tok-busy"\n  }\n}' > "$data/settings.local.json"
  chmod 600 "$data/settings.local.json"

  # Two meetings already exchanged with the service at their files' time.
  for id in $meeting_id $other_id; do
    printf '{\n  "id": "%s",\n  "title": "Reunião",\n  "state": "done",\n  "started_at": 1773133200.0,\n  "duration_seconds": 60.0\n}' \
      "$id" > "$data/notes/$id.json"
    printf '[00:00:01] Você: vamos fechar o orçamento' > "$data/transcripts/$id.txt"
    touch -d "@$exchanged_s" "$data/notes/$id.json"
  done
  printf '{\n  "account": "ana@example.com",\n  "cursor": 0,\n  "meetings": {\n    "%s": %s000,\n    "%s": %s000\n  },\n  "folders_version": 0,\n  "folders_base": null,\n  "folders_remote_at": 0,\n  "tombstones": {}\n}' \
    "$meeting_id" "$exchanged_s" "$other_id" "$exchanged_s" > "$data/sync.json"

  # The change was made elsewhere before the summary here began.
  local item
  if [ "$change" = deletion ]; then
    item='{"kind": "meeting", "id": "'$meeting_id'", "updated_at": '$((exchanged_s + 100))'000, "deleted": true, "payload": null}'
  else
    item='{"kind": "meeting", "id": "'$meeting_id'", "updated_at": '$((exchanged_s + 100))'000, "deleted": false,
           "payload": {"record": {"id": "'$meeting_id'", "title": "Renomeada", "state": "done", "started_at": 1773133200.0,
                                  "duration_seconds": 60.0, "has_summary": false, "summary": null},
                       "note_md": "", "private_notes": "", "segments": [], "participants": null}}'
  fi
  cat > "$work/script.json" <<JSON
{"tokens": ["tok-busy"],
 "paths": {"/v1/chat/completions": [{"chat": "TITULO: Orçamento fechado\n\n## Orçamento\n- fechado"}]},
 "feed_during_chat": [$item]}
JSON
  "$fake" --port 0 --account ana@example.com --script "$work/script.json" --log "$work/requests.log" \
    >"$work/fake.out" 2>&1 &
  fake_pid=$!
  wait_for 10 grep -qs '^listening on ' "$work/fake.out" || { echo "fake service did not start"; exit 1; }
  export SORVALEN_SERVICE_URL=$(sed -n 's/^listening on //p' "$work/fake.out")

  local wait_gone=false
  [ "$change" = deletion ] && wait_gone=true
  sed -e "s/MEETING_ID/$meeting_id/g" -e "s/OTHER_ID/$other_id/g" -e "s/WAIT_GONE/$wait_gone/g" \
    "$here/busy_sync_probe.js" > "$work/probe.js"
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
  pid=$!

  if wait_for 60 grep -q '^probe: ' "$work/app.out"; then
    line=$(grep '^probe: ' "$work/app.out")
    echo "[e2e-busy-sync] $change: $line"
    grep -qF '"summary":"ok"' <<<"$line" || fail "summary: $line"
  else
    fail "no answer from the page"
    cat "$work/app.err" >&2
  fi

  # The change was pulled while the summary ran, and held back.
  pulls_during=$(awk '/"path":"\/v1\/chat\/completions"/{chat=1} chat && /"path":"\/v1\/sync\/pull"/{n++} END{print n+0}' "$work/requests.log")
  [ "$pulls_during" -ge 1 ] || fail "no pull while the summary ran"
  grep -q '\[sync\] pull: meeting '"$meeting_id"' ocupado aqui' "$work/app.err" || fail "no line about the held change: $(grep '\[sync\]' "$work/app.err" || true)"
  pushed() { grep '"path":"/v1/sync/push"' "$work/requests.log" | grep -F "\\\"id\\\":\\\"$meeting_id\\\""; }
  if [ "$change" = deletion ]; then
    # It applies once the summary is over: the meeting goes, here and for good.
    wait_for 30 test ! -e "$data/notes/$meeting_id.json" || fail "the meeting is still here: $(cat "$data/notes/$meeting_id.json")"
    [ ! -e "$data/notes/$meeting_id.md" ] || fail "its note file is still here"
    if pushed >/dev/null; then fail "the meeting was pushed back: $(pushed | head -n1)"; fi
  else
    # The summary made here is the newer edit: it stays and goes out.
    wait_for 30 pushed >/dev/null || fail "the summarised meeting was never pushed"
    grep -q '"has_summary": true' "$data/notes/$meeting_id.json" || fail "the summary was wiped: $(cat "$data/notes/$meeting_id.json")"
    grep -q '"summary": "## Orçamento' "$data/notes/$meeting_id.json" || fail "the summary was wiped: $(cat "$data/notes/$meeting_id.json")"
    grep -q -- '- fechado' "$data/notes/$meeting_id.md" 2>/dev/null || fail "the note file was emptied: $(cat "$data/notes/$meeting_id.md" 2>&1)"
    pushed | grep -qF 'has_summary\":true' || fail "the push carries no summary: $(pushed | head -n1)"
  fi
  [ -e "$data/notes/$other_id.json" ] || fail "the other meeting went too"
  stop_all
}

run deletion
run rename

[ $failed -eq 0 ] && echo "[e2e-busy-sync] ok"
exit $failed
