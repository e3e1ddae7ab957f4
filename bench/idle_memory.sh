#!/usr/bin/env bash
# Idle memory and CPU of the app against a minimal one-window GTK + WebKitGTK
# program, in one run under a private X server and session bus:
#   idle_memory.sh <sorvalen binary> <sorvalen_bench_minimal_webview binary> [idle seconds]
# For each program: start it on a temporary HOME, wait until its page is there
# (the app's: connected, past the start-up screen), let it settle, then sum over
# its process tree (the program, its web and network processes, any sandbox
# helpers) the CPU time used during the idle seconds and, at the end, the
# proportional set size (PSS, from /proc/PID/smaps_rollup; RSS where that is
# unreadable). The app runs twice: a normal start (main window shown) and a
# start at login (--autostart, every window hidden). Prints one line per process,
# a summary per program and the ratios. Not part of the test command.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 <sorvalen> <minimal_webview> [idle seconds]" >&2; exit 2; }
  app=$(readlink -f "$1")
  ref=$(readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../tests/support/x_session.sh"
  x_session 600 1280x1024 "$app" "$ref" "${3:-10}"
fi

app=$2
ref=$3
idle_s=$4
settle_s=${SORVALEN_IDLE_SETTLE_S:-5}
work=$(mktemp -d /tmp/sorvalen-idle-XXXXXX)
pid=""
stop_program() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
cleanup() {
  stop_program
  rm -rf "$work"
}
trap cleanup EXIT
export NO_AT_BRIDGE=1
clk_tck=$(getconf CLK_TCK)

. "$(dirname "$(readlink -f "$0")")/fresh_home.sh"

. "$(dirname "$(readlink -f "$0")")/../tests/support/wait_for.sh"

# The process and all its descendants.
tree() {  # tree <pid>
  local all
  all=$(for stat in /proc/[0-9]*/stat; do
    # pid and parent pid; the name in parentheses may hold spaces.
    sed -E 's/^([0-9]+) \(.*\) . ([0-9]+) .*/\1 \2/' "$stat" 2>/dev/null || true
  done)
  awk -v root="$1" '
    { parent[$1] = $2; seen[$1] = 1 }
    END {
      for (p in seen) {
        q = p
        while (q != "" && q != root && q != 0 && q != 1) q = parent[q]
        if (q == root) print p
      }
    }' <<<"$all"
}

calc() { awk "BEGIN { print $1 }"; }

cpu_ticks() {  # cpu_ticks <pid>: utime + stime
  sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'
}

memory_kib() {  # memory_kib <pid>: "PSS RSS" in KiB (PSS is RSS where smaps_rollup is unreadable)
  local rss pss
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || true)
  echo "${pss:-${rss:-0}} ${rss:-0}"
}

# measure <label> <root pid>: prints the tree's figures; sets total_pss, total_rss, cpu_pct, web_processes.
measure() {
  local label=$1 root=$2 p
  declare -A before=()
  for p in $(tree "$root"); do before[$p]=$(cpu_ticks "$p"); done
  sleep "$idle_s"
  total_pss=0 total_rss=0 web_processes=0
  local used=0 ticks name pss rss
  for p in $(tree "$root"); do
    ticks=$(cpu_ticks "$p") || continue
    [ -n "$ticks" ] || continue
    used=$((used + ticks - ${before[$p]:-0}))
    name=$(cat "/proc/$p/comm" 2>/dev/null || echo "?")
    read -r pss rss <<<"$(memory_kib "$p")"
    total_pss=$((total_pss + pss))
    total_rss=$((total_rss + rss))
    [ "$name" = "WebKitWebProces" ] && web_processes=$((web_processes + 1))
    printf '[idle] %-10s %7d %-16s PSS %7.1f MiB  RSS %7.1f MiB  CPU %5.2f s idle, %5.1f s in all\n' "$label" "$p" \
      "$name" "$(calc "$pss / 1024")" "$(calc "$rss / 1024")" "$(calc "($ticks - ${before[$p]:-0}) / $clk_tck")" \
      "$(calc "$ticks / $clk_tck")"
  done
  cpu_pct=$(calc "100 * $used / $clk_tck / $idle_s")
  printf '[idle] %-10s total PSS %.1f MiB, RSS %.1f MiB, %d web process(es), idle CPU %.2f%% of a core over %d s\n' \
    "$label" "$(calc "$total_pss / 1024")" "$(calc "$total_rss / 1024")" "$web_processes" "$cpu_pct" "$idle_s"
}

# ---- the reference: one window, one web view, a trivial page ----
fresh_home reference
"$ref" >"$work/ref.out" 2>"$work/ref.err" &
pid=$!
wait_for 60 grep -q '^loaded' "$work/ref.out" || { echo "[idle] the reference did not load its page" >&2; cat "$work/ref.err" >&2; exit 1; }
sleep "$settle_s"
measure reference "$pid"
ref_pss=$total_pss ref_rss=$total_rss ref_cpu=$cpu_pct
stop_program

# ---- the app: until the main window's page is past its start-up screen ----
cat >"$work/probe.template.js" <<'EOF'
const bridge = window.__SORVALEN__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const end = Date.now() + 60000;
let connected = false;
while (Date.now() < end) {
  const text = document.body ? document.body.innerText : "";
  if (text.trim() !== "" && !text.includes("Conectando") && !text.includes("Connecting")) { connected = true; break; }
  await sleep(200);
}
// The entrance animations end.
if (connected) await sleep(SETTLE_MS);
// What each window's page sees: its visibility and its running animations.
const windows = {};
for (const label of ["main", "widget", "callprompt"]) {
  windows[label] = await bridge.invoke("shell:probe_eval", { label, body:
    "return [document.visibilityState, document.getAnimations().filter((a) => a.playState === 'running')" +
    ".map((a) => (a.animationName || a.constructor.name) + ':' + a.effect?.getTiming().iterations)];" });
}
return { connected, windows };
EOF
sed -e "s/SETTLE_MS/$((settle_s * 1000))/" "$work/probe.template.js" >"$work/probe.js"

run_app() {  # run_app <label> [app arguments...]
  local label=$1; shift
  fresh_home "$label"
  SORVALEN_PROBE_SCRIPT=$work/probe.js "$app" "$@" >"$work/$label.out" 2>"$work/$label.err" &
  pid=$!
  if ! wait_for 90 grep -q '^probe: ' "$work/$label.out"; then
    echo "[idle] the app's page did not answer" >&2; cat "$work/$label.err" >&2; exit 1
  fi
  echo "[idle] $label $(grep '^probe: ' "$work/$label.out")"
  grep -qF '"connected":true' "$work/$label.out" || { echo "[idle] the app's page did not connect" >&2; exit 1; }
  measure "$label" "$pid"
  stop_program
}

run_app app
app_pss=$total_pss app_rss=$total_rss app_cpu=$cpu_pct
run_app autostart --autostart
auto_pss=$total_pss auto_cpu=$cpu_pct

printf '[idle] app / reference: PSS %.2fx, RSS %.2fx (goal: PSS <= 1.3x); idle CPU: app %.2f%%, at login %.2f%%, reference %.2f%% of a core\n' \
  "$(calc "$app_pss / $ref_pss")" "$(calc "$app_rss / $ref_rss")" "$app_cpu" "$auto_cpu" "$ref_cpu"
printf '[idle] started at login / reference: PSS %.2fx\n' "$(calc "$auto_pss / $ref_pss")"
