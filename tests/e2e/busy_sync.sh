#!/usr/bin/env bash
# End to end: changes made on another device reach this one while the meeting
# is being summarised or retranscribed here. The real app, signed in, under a
# private X server and session bus; the fake service as a working service
# whose feed gets the changes when the summary's chat request (or the
# retranscription's upload) arrives, and which answers that request only
# after a sync pull has applied them:
#   busy_sync.sh <sorvalen binary> <fake service binary>
# Nothing waits for a busy meeting: what is pulled lands at once and the work
# adds what it made on top of it. Four runs during a summary:
#   deletion         the meeting goes at once, the summary answers that it is
#                    gone, and the meeting is never pushed back;
#   update-deletion  an update then a deletion on one page: the same;
#   rename           the rename lands, the summary lands on top (record and
#                    note file) and the meeting goes out with it;
#   notes            private notes and a speaker changed on the other device
#                    are kept with the summary, and all go out together.
# Three during a retranscription (busy_sync_work_probe.js):
#   folders          the meeting renamed and a folder added on the other
#                    device, a folder made here once that was pulled: both
#                    folders and the rename stay, here and in what goes out;
#   rename           another meeting renamed elsewhere on the same page, then
#                    renamed here: the name given here stays, also after its
#                    notes are edited;
#   after            the meeting renamed elsewhere while it was
#                    retranscribed, pulled only once the work ended: the
#                    rename and the new transcript both stay and go out.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  fake=$(readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 560 1280x1024 "$app" "$fake"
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
third_id=20260308-090000-000
exchanged_s=1773133200

# A fresh home for the run $change in $top/$1, signed in as ana@example.com.
fresh_home() {
  work=$top/$1
  mkdir -p "$work"
  app_home "$work"
  data=$HOME/.sorvalen
  mkdir -p "$data/transcripts" "$data/recordings"
  printf '{\n  "account": {\n    "email": "ana@example.com",\n    "token": "tok-busy"\n  }\n}' > "$data/settings.local.json"
  chmod 600 "$data/settings.local.json"
}

# Meetings $2... already exchanged with the service at their files' time $1
# (seconds since 1970).
exchanged_meetings() {
  local at=$1 id
  shift
  for id in "$@"; do
    printf '{\n  "id": "%s",\n  "title": "Reunião",\n  "state": "done",\n  "started_at": 1773133200.0,\n  "duration_seconds": 60.0\n}' \
      "$id" > "$data/notes/$id.json"
    printf '[00:00:01] Outros: vamos fechar o orcamento' > "$data/transcripts/$id.txt"
    printf '[\n  {\n    "start": 1.0,\n    "end": 2.0,\n    "speaker": "Outros",\n    "channel": "outros",\n    "text": "vamos fechar o orcamento"\n  }\n]' \
      > "$data/transcripts/$id.json"
    printf 'minha nota' > "$data/notes/$id.private.md"
    touch -d "@$at" "$data/notes/$id.json" "$data/transcripts/$id.json" "$data/notes/$id.private.md"
  done
}

# Starts the fake service with $work/script.json, then the app with the
# probe $1 (a file of this folder) passed through sed with the expressions
# that follow.
start_fake_and_app() {
  local probe=$1
  shift
  # Emptied here, before the launches: a background job opens its own output
  # a moment later, and the waits below must not read the last launch's.
  : > "$work/fake.out"
  : > "$work/app.out"
  "$fake" --port 0 --account ana@example.com --script "$work/script.json" --log "$work/requests.log" \
    >"$work/fake.out" 2>&1 &
  fake_pid=$!
  wait_for 10 grep -qs '^listening on ' "$work/fake.out" || { echo "fake service did not start"; exit 1; }
  export SORVALEN_SERVICE_URL=$(sed -n 's/^listening on //p' "$work/fake.out")
  sed "$@" "$here/$probe" > "$work/probe.js"
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" >"$work/app.out" 2>"$work/app.err" &
  pid=$!
}

# One run of the app against a fresh home; $1 is the change made elsewhere
# (see above).
run() {
  change=$1
  fresh_home "$change"

  # Two meetings already exchanged with the service at their files' time.
  exchanged_meetings $exchanged_s $meeting_id $other_id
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
  start_fake_and_app busy_sync_probe.js \
    -e "s/MEETING_ID/$meeting_id/g" -e "s/OTHER_ID/$other_id/g" -e "s/WAIT_GONE/$gone/g"

  if wait_for 60 probe_line "$work/app.out" >/dev/null; then
    line=$(probe_line "$work/app.out")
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

# The last item pushed for an id ("all": the folder list), as compact JSON;
# nothing when none was.
last_pushed() {
  python3 - "$work/requests.log" "$1" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    if request["path"] != "/v1/sync/push":
        continue
    for item in json.loads(request["body"])["items"]:
        if item["id"] == sys.argv[2]:
            last = item
if last is not None:
    print(json.dumps(last, ensure_ascii=False))
PY
}
# Every pushed item of an id, one a line.
all_pushed() {
  python3 - "$work/requests.log" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    if request["path"] == "/v1/sync/push":
        for item in json.loads(request["body"])["items"]:
            if item["id"] == sys.argv[2]:
                print(json.dumps(item, ensure_ascii=False))
PY
}
# The titles of a folder list (JSON on standard input), joined by ",".
folder_titles() { python3 -c 'import json,sys; print(",".join(f["title"] for f in json.load(sys.stdin)))'; }
# The value at a path of keys in the JSON on standard input.
json_at() {
  python3 -c 'import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value[key]
print(value)' "$@"
}

# One retranscription run of the app against a fresh home; $1 is the case
# (see above). Times are taken from now: the meetings were exchanged an hour
# ago and the other device's changes were made a minute ago.
run_work() {
  change=$1
  fresh_home "work-$change"
  local now_s exchanged_at remote_at
  now_s=$(date +%s)
  exchanged_at=$((now_s - 3600))
  remote_at=$(((now_s - 60) * 1000))

  exchanged_meetings $exchanged_at $meeting_id $other_id $third_id
  for channel in voce outros; do
    sox -n -r 16000 -c 1 -b 16 "$data/recordings/${meeting_id}_$channel.wav" synth 3 sine 440 vol 0.3
  done
  local folder_a='{"id": "fld-a", "title": "A", "description": "", "created_at": 1773133200.0, "session_ids": []}'
  local folder_b='{"id": "fld-b", "title": "Projeto B", "description": "", "created_at": 1773133300.0, "session_ids": []}'
  printf '[%s]' "$folder_a" > "$data/folders.json"
  touch -d "@$exchanged_at" "$data/folders.json"
  printf '{\n  "account": "ana@example.com",\n  "cursor": 0,\n  "meetings": {\n    "%s": %s000,\n    "%s": %s000,\n    "%s": %s000\n  },\n  "folders_version": %s000,\n  "folders_base": [%s],\n  "folders_remote_at": %s000,\n  "tombstones": {}\n}' \
    "$meeting_id" "$exchanged_at" "$other_id" "$exchanged_at" "$third_id" "$exchanged_at" "$exchanged_at" "$folder_a" \
    "$exchanged_at" > "$data/sync.json"

  update() {  # $1 id, $2 title, $3 updated_at (default: a minute ago)
    echo '{"kind": "meeting", "id": "'$1'", "updated_at": '${3:-$remote_at}', "deleted": false,
           "payload": {"record": {"id": "'$1'", "title": "'"$2"'", "state": "done", "started_at": 1773133200.0,
                                  "duration_seconds": 60.0, "has_summary": false, "summary": null},
                       "note_md": "", "private_notes": "minha nota",
                       "segments": [{"start": 1.0, "end": 2.0, "speaker": "Outros", "channel": "outros", "text": "vamos fechar o orcamento"}],
                       "participants": null}}'
  }
  local feed="" during="" waits=true pulls=1
  case $change in
    folders)
      during="$(update $third_id 'Terceira de lá'), $(update $meeting_id Renomeada $(((now_s + 600) * 1000)))"
      during="$during, {\"kind\": \"folders\", \"id\": \"all\", \"updated_at\": $remote_at, \"deleted\": false, \"payload\": [$folder_a, $folder_b]}" ;;
    # The work lasts some rounds, the rename made here and pushed among them;
    # the busy meeting's change was made elsewhere after the work began.
    rename) during="$(update $third_id 'Terceira de lá'), $(update $meeting_id 'Reunião' $(((now_s + 600) * 1000)))"; pulls=5 ;;
    after) feed=$(update $other_id 'Outra de lá'); during=$(update $meeting_id Renomeada); waits=false ;;
  esac
  local answer='{"body": {"text": "transcrito de novo", "segments": [{"start": 0.0, "end": 2.0, "text": "transcrito de novo"}]}}'
  cat > "$work/script.json" <<JSON
{"tokens": ["tok-busy"],
 "paths": {"/v1/audio/transcriptions": [$answer, $answer, $answer, $answer, $answer, $answer]},
 "feed": [$feed],
 "feed_during": {"path": "/v1/audio/transcriptions", "wait": $waits, "pulls": $pulls, "items": [$during]}}
JSON
  start_fake_and_app busy_sync_work_probe.js \
    -e "s/MEETING_ID/$meeting_id/g" -e "s/OTHER_ID/$other_id/g" -e "s/THIRD_ID/$third_id/g" -e "s/CASE/$change/g"

  if wait_for 90 probe_line "$work/app.out" >/dev/null; then
    line=$(probe_line "$work/app.out")
    echo "[e2e-busy-sync] $change: $line"
    grep -qF '"retranscription":"ok"' <<<"$line" || fail "retranscription: $line"
    if grep -qE '"(pulled|first_round)":false' <<<"$line"; then fail "the page did not see the other device's change: $line"; fi
  else
    fail "no answer from the page"
    cat "$work/app.err" >&2
  fi
  stop_all

  # The work's transcript here and in the last push of the meeting.
  grep -q 'transcrito de novo' "$data/transcripts/$meeting_id.json" ||
    fail "the new transcript is not here: $(cat "$data/transcripts/$meeting_id.json")"
  local meeting
  meeting=$(last_pushed $meeting_id)
  [ -n "$meeting" ] || fail "the retranscribed meeting was never pushed"
  grep -qF 'transcrito de novo' <<<"$meeting" || fail "the push lost the new transcript: $meeting"
  case $change in
    folders | after)
      [ "$(json_at title < "$data/notes/$meeting_id.json")" = Renomeada ] ||
        fail "the other device's rename was lost here: $(cat "$data/notes/$meeting_id.json")"
      [ "$(json_at payload record title <<<"$meeting")" = Renomeada ] ||
        fail "the push lost the other device's rename: $meeting" ;;
  esac
  if [ "$change" = folders ]; then
    [ "$(folder_titles < "$data/folders.json")" = "A,Projeto B,Local" ] ||
      fail "a folder was lost here: $(cat "$data/folders.json")"
    local list
    list=$(last_pushed all)
    [ -n "$list" ] || fail "the folder list was never pushed"
    [ "$(python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["payload"]))' <<<"$list" | folder_titles)" = "A,Projeto B,Local" ] ||
      fail "the pushed folder list lost a folder: $list"
  fi
  if [ "$change" = rename ]; then
    [ "$(json_at title < "$data/notes/$third_id.json")" = "Minha terceira" ] ||
      fail "the rename made here was undone: $(cat "$data/notes/$third_id.json")"
    [ "$(cat "$data/notes/$third_id.private.md")" = "nota daqui" ] || fail "the notes made here were lost"
    local third
    third=$(last_pushed $third_id)
    [ "$(json_at payload record title <<<"$third")" = "Minha terceira" ] ||
      fail "the push undid the rename made here: $third"
    [ "$(json_at payload private_notes <<<"$third")" = "nota daqui" ] || fail "the push lost the notes: $third"
    if all_pushed $third_id | grep -qF 'Terceira de lá'; then
      fail "the other device's older title went out again: $(all_pushed $third_id | grep -F 'Terceira de lá' | head -n1)"
    fi
  fi
}

run deletion
run update-deletion
run rename
run notes
run_work folders
run_work rename
run_work after

[ $failed -eq 0 ] && echo "[e2e-busy-sync] ok"
exit $failed
