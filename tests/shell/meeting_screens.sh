#!/usr/bin/env bash
# Screenshots of the meeting view in the real main window under a private X
# server: on a temporary HOME whose data folder holds one meeting in the
# store's own files (record with its Markdown summary, segments, participants
# and both channels' WAV recordings), a probe opens the meeting and saves the
# summary with its player, its next steps and participants, then the same
# page with the transcript panel open, in both languages and both themes.
#   meeting_screens.sh <sorvalen binary> <output folder>
# (SCREENSHOT_MAIN_SIZE=820x560 opens the main window at that size instead of
# its default 1100x720)
# The pictures are for people to look at; nothing compares them.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 280 1600x1000 "$app" "$out"
fi

app=$2
out=$3
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-meeting-screens-XXXXXX)
trap 'rm -rf "$work"' EXIT

export HOME=$work/home
export XDG_RUNTIME_DIR=$work/run
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache
export XDG_CONFIG_HOME=$HOME/.config
export NO_AT_BRIDGE=1
data=$HOME/.sorvalen
mkdir -p "$data/notes" "$data/transcripts" "$data/recordings" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'mcp:\n  port: 0\naccount:\n  token: screenshots-token\n  email: ana@example.com\n' > "$data/config.yaml"
source "$here/main_size.sh"

id="$(date -d yesterday +%Y%m%d)-100000"
started=$(date -d "yesterday 10:00" +%s)
python3 - "$data" "$id" "$started" <<'PY'
import json, math, struct, sys, wave
data, sid, started = sys.argv[1], sys.argv[2], int(sys.argv[3])
summary = """A equipe revisou o plano do trimestre e fechou as prioridades para a migração.

## Decisões
- Migração do cluster para **Kubernetes** até o fim de março
- Orçamento aprovado com ajuste de 10% em infraestrutura
- Revisões quinzenais com o time de produto

## Riscos
- Dependência do fornecedor de rede; ver [status](https://example.com/status)

## Próximos passos
- **Enviar proposta de orçamento** (Oderico) até sexta
  revisar os números de infraestrutura
- **Agendar revisão com produto** (Talira) na semana que vem
- **Atualizar o roteiro** (Você)"""
record = {"id": sid, "title": "Planejamento do trimestre", "state": "done", "started_at": started,
          "ended_at": started + 2710, "duration_seconds": 2710, "has_summary": True,
          "summary_backend": "service", "summary": summary, "error": None, "progress": "Pronto."}
open(f"{data}/notes/{sid}.json", "w").write(json.dumps(record, ensure_ascii=False, indent=2))
open(f"{data}/notes/{sid}.md", "w").write(summary)
lines = [
    ("Você", "voce", "Bom dia! Vamos começar pela migração do cluster."),
    ("Talira", "outros", "A ação principal é mover tudo para o Kubernetes até março."),
    ("Oderico", "outros", "Eu preparo a proposta de orçamento e mando até sexta."),
    ("Você", "voce", "Perfeito. E a revisão com produto fica para a semana que vem?"),
    ("Talira", "outros", "Fica, eu agendo. Precisamos também atualizar o roteiro."),
    ("Outros", "outros", "Alguém sabe se o fornecedor de rede confirmou a janela?"),
    ("Você", "voce", "Ainda não, eu cobro hoje à tarde e atualizo o roteiro."),
    ("Oderico", "outros", "Combinado. Mais algum ponto?"),
]
segments = [{"start": i * 14.0 + 1.5, "end": i * 14.0 + 12.0, "speaker": s, "channel": c, "text": t}
            for i, (s, c, t) in enumerate(lines * 3)]
open(f"{data}/transcripts/{sid}.json", "w").write(json.dumps(segments, ensure_ascii=False, indent=2))
open(f"{data}/transcripts/{sid}.txt", "w").write(
    "\n".join(f"[00:00:{int(s['start']) % 60:02d}] {s['speaker']}: {s['text']}" for s in segments))
open(f"{data}/transcripts/{sid}.participants.json", "w").write(
    json.dumps({"roster": ["Talira", "Oderico"], "speaking": []}, ensure_ascii=False))
# Two short mono channels: speech-like bursts of a tone.
rate = 8000
for channel, phase in (("voce", 0), ("outros", 1)):
    with wave.open(f"{data}/recordings/{sid}_{channel}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
        frames = bytearray()
        for i in range(rate * 30):
            t = i / rate
            on = (int(t / 1.4) + phase) % 2 == 0
            env = abs(math.sin(t * 2.1 + phase)) if on else 0.05
            frames += struct.pack("<h", int(9000 * env * math.sin(2 * math.pi * 220 * t)))
        w.writeframes(bytes(frames))
PY

sed -e "s|OUTPUT_DIR|\"$out\"|" -e "s|MEETING_ID|\"$id\"|" "$here/probe_meeting.js" > "$work/probe.js"

set +e
SORVALEN_PROBE_SCRIPT=$work/probe.js SORVALEN_PROBE_EXIT=1 timeout 250 "$app" >"$work/app.out" 2>"$work/app.err"
rc=$?
set -e
line=$(grep '^probe: ' "$work/app.out" || true)
echo "[meeting-screens] $line"
failed=0
if [ $rc -ne 0 ] || [ -z "$line" ]; then
  echo "[meeting-screens] FAIL: the app exited with $rc"; tail -20 "$work/app.err" >&2; failed=1
fi
grep -qF '"failures":[]' <<<"$line" || { echo "[meeting-screens] FAIL: $line"; failed=1; }
for screen in meeting-summary meeting-steps meeting-transcript; do
  for variant in pt-light pt-dark en-light en-dark; do
    [ -s "$out/$screen-$variant.png" ] || { echo "[meeting-screens] FAIL: missing $screen-$variant.png"; failed=1; }
  done
done
[ $failed -eq 0 ] && echo "[meeting-screens] ok: $out"
exit $failed
