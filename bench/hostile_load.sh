#!/usr/bin/env bash
# The local surfaces of the running app under hostile load:
#   hostile_load.sh <sorvalen binary> <sorvalen_bench_update_signer binary>
# Starts a copy of the app (an install would replace the copy, never the build)
# on a temporary HOME with one meeting, under a private X server and session
# bus, its update feed served on loopback by the driver (bench/hostile_load.py).
# Then, one after the other against the app's MCP port and its update check:
#   - 500 MB of request header lines, in a new connection whenever the app
#     closes one;
#   - 10,000 `tools/list` in one JSON-RPC batch;
#   - 16 clients at once each send a batch as large as the body cap allows;
#   - chunked bodies whose chunk size, extension or trailer never ends;
#   - 64 clients at once each send a whole 4 MiB body, three times;
#   - 500 one-shot clients (initialize, one call, never DELETE) beside a
#     regular one;
#   - 24 questions and a summary held at the service (SORVALEN_SERVICE_URL,
#     served by the driver) while new clients call the recording tools,
#     listing and search;
#   - 150 questions held at the service, every other client leaving after a
#     second while its call waits, beside new clients' initialize and quick
#     tools;
#   - 4 connections hoard all of the budget of held bytes but 256 bytes with
#     unfinished 4 MiB bodies, renewed every 9.5 s, while a new client
#     initializes every 0.25 s;
#   - the page's update check meets a gzip bomb (1.5 GiB of zeros);
#   - 20 connections send one byte every 2 s while new clients `initialize`;
#   - 1,100 idle connections, then a new client saves the meeting's private notes;
#   - a client running as user nobody, and one as ourselves;
#   - the feed offers an older signed package as 9.9.9 and the page installs it.
# For each: the app's RSS before, its peak and after, and whether it still runs
# and answers. Prints a table and the machine's load; exits 1 when a goal is
# missed (memory growth <= 16 MiB at peak and after for the header stream, the
# batch, the endless chunked lines, the one-shot clients and the gzip bomb,
# <= 64 MiB for the full bodies (503 beyond the held bytes); chunked lines
# refused 431; no one-shot client refused; quick tools < 1 s beside held long
# ones and beside 150 waiting or abandoned ones, with every long call answered,
# refused 503 or abandoned and nothing sent to the service for a client gone
# beyond what already ran; every honest initialize served beside the byte
# hoarders; initialize < 1 s beside slow senders, notes saved beside idle
# connections, the other user refused,
# the older package refused, the app answering after each case). Takes about a
# minute and a half. HOSTILE_ONLY=word,word runs only the cases whose names
# hold one of the words. Not part of the test command. Runs as root (the other user is
# nobody, through setpriv), on a build that honours the update overrides (any
# but -DSORVALEN_RELEASE=ON).
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 <sorvalen> <sorvalen_bench_update_signer>" >&2; exit 2; }
  app=$(readlink -f "$1")
  signer=$(readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../tests/support/x_session.sh"
  x_session 600 1280x1024 "$app" "$signer"
fi

app=$2
signer=$3
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-hostile-XXXXXX)
trap 'rm -rf "$work"' EXIT

. "$here/../tests/support/app_home.sh"
app_home "$work"

# The app runs from a copy: a wrongly accepted update replaces the copy alone.
cp "$app" "$work/sorvalen"

# One finished meeting with a transcript, whose private notes the flood case
# saves and which the long tools summarise and ask about; signed in, so that
# they reach the (driver's) service.
meeting=$(date +%Y%m%d)-100000
started=$(date -d "today 10:00" +%s)
cat >"$HOME/.sorvalen/notes/$meeting.json" <<JSON
{"id": "$meeting", "title": "Planejamento", "state": "done", "started_at": $started,
 "ended_at": $((started + 1800)), "duration_seconds": 1800, "has_summary": false,
 "summary_backend": null, "summary": null, "error": null, "progress": ""}
JSON
mkdir -p "$HOME/.sorvalen/transcripts"
printf '%s' "[00:00:01] Você: vamos fechar o orçamento" >"$HOME/.sorvalen/transcripts/$meeting.txt"
printf '%s' '[{"start": 1.0, "end": 3.5, "speaker": "Você", "channel": "voce", "text": "vamos fechar o orçamento"}]' \
  >"$HOME/.sorvalen/transcripts/$meeting.json"
printf '%s' '{"account":{"token":"hostile-load-token"}}' >"$HOME/.sorvalen/settings.local.json"

# An older package, signed as the updater's tests sign: version and file name in
# the trusted comment.
printf '#!/bin/sh\necho "an older sorvalen"\n' >"$work/sorvalen-0.2.2"
"$signer" "$work/sorvalen-0.2.2" "timestamp:1700000000	file:sorvalen-0.2.2	version:0.2.2" >"$work/signed"
head -1 "$work/signed" >"$work/pubkey"
tail -n +2 "$work/signed" >"$work/signature"

# The page checks for updates every second, and installs the first one offered;
# the install's outcome ends the probe.
cat >"$work/probe.js" <<'EOF'
const bridge = window.__SORVALEN__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = { checks: 0, none: 0, errors: {}, install: null };
const end = Date.now() + 500000;
while (Date.now() < end) {
  let found = null;
  try {
    found = await bridge.invoke("shell:update_check");
    outcome.checks++;
    if (!found) outcome.none++;
  } catch (e) {
    const text = String(e).slice(0, 200);
    outcome.errors[text] = (outcome.errors[text] || 0) + 1;
  }
  if (found && found.version) {
    try {
      await bridge.invoke("shell:update_install");
      outcome.install = "installed " + found.version;
    } catch (e) {
      outcome.install = "refused: " + String(e).slice(0, 300);
    }
    break;
  }
  await sleep(1000);
}
return outcome;
EOF

python3 "$here/hostile_load.py" "$work/sorvalen" "$work" "$work/pubkey" "$work/sorvalen-0.2.2" "$work/signature" \
  "$meeting"
