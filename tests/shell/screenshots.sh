#!/usr/bin/env bash
# Screenshots of the real windows under a private X server:
#   screenshots.sh <sorvalen binary> <output folder> [variants]
# (variants: language-theme pairs, by default "pt-light pt-dark en-light en-dark";
# GDK_SCALE=2 in the environment runs the windows at twice the pixels;
# SCREENSHOT_MAIN_SIZE=820x560 opens the main window at that size, as the
# window's saved size, instead of its default 1100x720)
# On a temporary HOME with a signed-in account and a few meetings on disk, a
# probe walks the main window (welcome, empty library, library, recording
# view, settings page section by section), the recording pill and the call
# prompt through both languages and both themes and saves each window's picture as a PNG in the output folder.
# The pictures are for people to look at; nothing compares them.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  variants=${3:-pt-light pt-dark en-light en-dark}
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 280 1600x1000 "$app" "$out" "$variants"
fi

app=$2
out=$3
variants=$4
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-screens-XXXXXX)
trap 'rm -rf "$work"' EXIT

export HOME=$work/home
export XDG_RUNTIME_DIR=$work/run
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache
export XDG_CONFIG_HOME=$HOME/.config
export NO_AT_BRIDGE=1
mkdir -p "$HOME/.sorvalen/notes" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
email=ana@example.com
printf 'mcp:\n  port: 0\naccount:\n  token: screenshots-token\n  email: %s\n' "$email" > "$HOME/.sorvalen/config.yaml"
source "$here/main_size.sh"

# Meetings of today, yesterday and earlier, in the stored record form.
day() { date -d "$1" +%Y%m%d; }
epoch() { date -d "$1" +%s; }
record() {  # record <id> <title> <state> <start date-time> <duration seconds>
  local started; started=$(epoch "$4")
  cat > "$HOME/.sorvalen/notes/$1.json" <<JSON
{
  "id": "$1",
  "title": "$2",
  "state": "$3",
  "started_at": $started,
  "ended_at": $((started + $5)),
  "duration_seconds": $5,
  "has_summary": false,
  "summary_backend": null,
  "summary": null,
  "error": null,
  "progress": ""
}
JSON
}
today=$(day today); yesterday=$(day yesterday); earlier=$(day "5 days ago"); last_year=$(day "1 year ago")
record "$today-100000" "Planejamento do trimestre" done "today 10:00" 2710
record "$today-083000" "Diária do time de produto" processing "today 08:30" 900
record "$yesterday-160000" "Revisão do contrato com a Talira" done "yesterday 16:00" 3920
record "$earlier-140000" "Entrevista: vaga de design" error "5 days ago 14:00" 1500
record "$last_year-110000" "Kickoff do projeto" done "1 year ago 11:00" 1800
rec_id="$today-150000"
record "$rec_id" "Reunião - $(date +%d/%m) 15:00" done "today 15:00" 0
# What the settings page shows: a corrections dictionary and recorded audio.
printf '{\n  "cubernetes": "Kubernetes",\n  "sorvalem": "sorvalen",\n  "talyra": "Talira"\n}' > "$HOME/.sorvalen/corrections.json"
mkdir -p "$HOME/.sorvalen/recordings"
for id in "$today-100000" "$yesterday-160000" "$last_year-110000"; do
  for channel in voce outros; do truncate -s 31M "$HOME/.sorvalen/recordings/${id}_$channel.wav"; done
done
printf 'Decisão: lançar a versão beta na sexta.\n\n- Talira revisa o contrato\n- Pedir o ambiente de testes\n' \
  > "$HOME/.sorvalen/notes/$rec_id.private.md"

variant_list=$(printf '"%s",' $variants)
variant_list="[${variant_list%,}]"
sed -e "s|OUTPUT_DIR|\"$out\"|" \
    -e "s|RECORDING_ID|\"$rec_id\"|" \
    -e "s|RECORDING_TITLE|\"Reunião - $(date +%d/%m) 15:00\"|" \
    -e "s|FOLDER_SESSIONS|[\"$today-100000\", \"$yesterday-160000\"]|" \
    -e "s|SIGNED_IN_EMAIL|\"$email\"|" \
    -e "s|LIBRARY_TITLE|\"Planejamento do trimestre\"|" \
    -e "s|VARIANTS|$variant_list|" \
    "$here/probe_screens.js" > "$work/probe.js"

set +e
SORVALEN_PROBE_SCRIPT=$work/probe.js SORVALEN_PROBE_EXIT=1 timeout 250 "$app" >"$work/app.out" 2>"$work/app.err"
rc=$?
set -e
line=$(grep '^probe: ' "$work/app.out" || true)
echo "[screenshots] $line"
failed=0
if [ $rc -ne 0 ] || [ -z "$line" ]; then
  echo "[screenshots] FAIL: the app exited with $rc"; tail -20 "$work/app.err" >&2; failed=1
fi
grep -qF '"failures":[]' <<<"$line" || { echo "[screenshots] FAIL: $line"; failed=1; }
for screen in welcome library-empty library recording pill call-prompt auto-stop \
    settings-conta settings-aparencia settings-audio settings-transcricao settings-integracoes settings-armazenamento; do
  for variant in $variants; do
    [ -s "$out/$screen-$variant.png" ] || { echo "[screenshots] FAIL: missing $screen-$variant.png"; failed=1; }
  done
done
[ $failed -eq 0 ] && echo "[screenshots] ok: $out"
exit $failed
