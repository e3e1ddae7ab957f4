#!/usr/bin/env bash
# End to end: changes made on another device reach this one while the meeting
# is being summarised here. The real app, signed in, under a private X server
# and session bus; the fake service as a working service whose feed gets the
# changes when the summary's chat request arrives, and which answers that
# request only after a sync pull has applied them:
#   busy_sync.sh <sorvalen binary> <fake service binary>
# A meeting being summarised is not held: what is pulled lands at once and
# the summary is added on top of it. Four runs:
#   deletion         the meeting goes at once, the summary answers that it is
#                    gone, and the meeting is never pushed back;
#   update-deletion  an update then a deletion on one page: the same;
#   rename           the rename lands, the summary lands on top (record and
#                    note file) and the meeting goes out with it;
#   notes            private notes and a speaker changed on the other device
#                    are kept with the summary, and all go out together.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  fake=$(readlink -f "$2")
  exec timeout 330 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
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

# One run of the app against a fresh home; $1 is the change made elsewhere
# (see above).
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
    printf '[00:00:01] Outros: vamos fechar o orcamento' > "$data/transcripts/$id.txt"
    printf '[\n  {\n    "start": 1.0,\n    "end": 2.0,\n    "speaker": "Outros",\n    "channel": "outros",\n    "text": "vamos fechar o orcamento"\n  }\n]' \
      > "$data/transcripts/$id.json"
    printf 'minha nota' > "$data/notes/$id.private.md"
    touch -d "@$exchanged_s" "$data/notes/$id.json" "$data/transcripts/$id.json" "$data/notes/$id.private.md"
  done
  printf '{\n  "account": "ana@example.com",\n  "cursor": 0,\n  "meetings": {\n    "%s": %s000,\n    "%s": %s000\n  },\n  "folders_version": 0,\n  "folders_base": null,\n  "folders_remote_at": 0,\n  "tombstones": {}\n}' \
    "$meeting_id" "$exchanged_s" "$other_id" "$exchanged_s" > "$data/sync.json"

  # The changes were made elsewhere before the summary here began.
  update() {  # $1 title, $2 private notes, $3 speaker of the line
    echo '{"kind": "meeting", "id": "'$meeting_id'", "updated_at": '$((exchanged_s + 100))'000, "deleted": false,
           "payload": {"record": {"id": "'$meeting_id'", "title": "'"$1"'", "state": "done", "started_at": 1773133200.0,
                                  "duration_seconds": 60.0, "has_summary": false, "summary": null},
                       "note_md": "", "private_notes": "'"$2"'",
                       "segments": [{"start": 1.0, "end": 2.0, "speaker": "'"$3"'", "channel": "outros", "text": "vamos fechar o orcamento"}],
                       "participants": null}}'
  }
  deletion='{"kind": "meeting", "id": "'$meeting_id'", "updated_at": '$((exchanged_s + 200))'000, "deleted": true, "payload": null}'
  local items gone=false
  case $change in
    deletion) items=$deletion; gone=true ;;
    update-deletion) items="$(update Renomeada 'minha nota' Outros), $deletion"; gone=true ;;
    rename) items=$(update Renomeada 'minha nota' Outros) ;;
    notes) items=$(update 'Reunião' 'minha nota\n\nligar para o cliente' Cliente) ;;
  esac
  cat > "$work/script.json" <<JSON
{"tokens": ["tok-busy"],
 "paths": {"/v1/chat/completions": [{"chat": "TITULO: Orçamento fechado\n\n## Orçamento\n- fechado"}]},
 "feed_during_chat": [$items]}
JSON
  "$fake" --port 0 --account ana@example.com --script "$work/script.json" --log "$work/requests.log" \
    >"$work/fake.out" 2>&1 &
  fake_pid=$!
  wait_for 10 grep -qs '^listening on ' "$work/fake.out" || { echo "fake service did not start"; exit 1; }
  export SORVALEN_SERVICE_URL=$(sed -n 's/^listening on //p' "$work/fake.out")

  sed -e "s/MEETING_ID/$meeting_id/g" -e "s/OTHER_ID/$other_id/g" -e "s/WAIT_GONE/$gone/g" \
    "$here/busy_sync_probe.js" > "$work/probe.js"
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
  pid=$!

  if wait_for 60 grep -q '^probe: ' "$work/app.out"; then
    line=$(grep '^probe: ' "$work/app.out")
    echo "[e2e-busy-sync] $change: $line"
    if $gone; then
      # Deleted while it was summarised: the summary says so, and brings nothing back.
      # (in the page's language)
      grep -qF -e '"summary":"Sessão '"'$meeting_id'"' não encontrada."' \
        -e '"summary":"Session '"'$meeting_id'"' not found."' <<<"$line" || fail "summary: $line"
      grep -qF '"gone":true' <<<"$line" || fail "the page still lists the meeting: $line"
    else
      grep -qF '"summary":"ok"' <<<"$line" || fail "summary: $line"
    fi
  else
    fail "no answer from the page"
    cat "$work/app.err" >&2
  fi

  # The changes were pulled while the summary ran, and nothing was held back.
  pulls_during=$(awk '/"path":"\/v1\/chat\/completions"/{chat=1} chat && /"path":"\/v1\/sync\/pull"/{n++} END{print n+0}' "$work/requests.log")
  [ "$pulls_during" -ge 1 ] || fail "no pull while the summary ran"
  if grep -q 'ocupado aqui' "$work/app.err"; then fail "a change was held back: $(grep '\[sync\]' "$work/app.err")"; fi
  pushed() { grep '"path":"/v1/sync/push"' "$work/requests.log" | grep -F "\\\"id\\\":\\\"$meeting_id\\\""; }
  if $gone; then
    # Gone here and for good: no file of it, never pushed back.
    [ ! -e "$data/notes/$meeting_id.json" ] || fail "the meeting is still here: $(cat "$data/notes/$meeting_id.json")"
    [ ! -e "$data/notes/$meeting_id.md" ] || fail "its note file is here"
    if pushed >/dev/null; then fail "the meeting was pushed back: $(pushed | head -n1)"; fi
  else
    # The summary lands on top of what was pulled; all of it goes out together.
    wait_for 30 pushed >/dev/null || fail "the summarised meeting was never pushed"
    grep -q '"has_summary": true' "$data/notes/$meeting_id.json" || fail "the summary was wiped: $(cat "$data/notes/$meeting_id.json")"
    grep -q '"summary": "## Orçamento' "$data/notes/$meeting_id.json" || fail "the summary was wiped: $(cat "$data/notes/$meeting_id.json")"
    grep -q -- '- fechado' "$data/notes/$meeting_id.md" 2>/dev/null || fail "the note file was emptied: $(cat "$data/notes/$meeting_id.md" 2>&1)"
    pushed | grep -qF 'has_summary\":true' || fail "the push carries no summary: $(pushed | head -n1)"
    if [ "$change" = notes ]; then
      [ "$(cat "$data/notes/$meeting_id.private.md")" = "$(printf 'minha nota\n\nligar para o cliente')" ] ||
        fail "the other device's notes were lost: $(cat "$data/notes/$meeting_id.private.md")"
      grep -q '"speaker": "Cliente"' "$data/transcripts/$meeting_id.json" ||
        fail "the other device's speaker was lost: $(cat "$data/transcripts/$meeting_id.json")"
      pushed | grep -F 'has_summary\":true' | grep -F 'ligar para o cliente' | grep -qF 'Cliente\"' ||
        fail "the summary, the notes and the speaker did not go out together: $(pushed | tail -n1)"
    fi
  fi
  [ -e "$data/notes/$other_id.json" ] || fail "the other meeting went too"
  stop_all
}

run deletion
run update-deletion
run rename
run notes

[ $failed -eq 0 ] && echo "[e2e-busy-sync] ok"
exit $failed
