#!/usr/bin/env bash
# Launch time of the app against a minimal one-window GTK + WebKitGTK program,
# in one run under a private X server and session bus:
#   startup.sh <sorvalen> <sorvalen_bench_minimal_webview> <sorvalen_bench_launch_timer> [rounds]
# Each round starts the reference and then the app, each on a fresh HOME, and
# times (bench/launch_timer.cpp) the start to the first window mapped and to
# the main page loaded (the reference prints "loaded"; the app runs a probe
# script once its main page has loaded and prints "probe: "). Prints each
# round, the medians and the ratios app / reference (goal: window <= 1.2x).
# Not part of the test command; the machine's load shows in the figures, so
# compare ratios taken in one run.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 <sorvalen> <minimal_webview> <launch_timer> [rounds]" >&2; exit 2; }
  . "$(dirname "$(readlink -f "$0")")/../tests/support/x_session.sh"
  x_session 900 1280x1024 "$(readlink -f "$1")" "$(readlink -f "$2")" "$(readlink -f "$3")" "${4:-7}"
fi

app=$2
ref=$3
timer=$4
rounds=$5
work=$(mktemp -d /tmp/sorvalen-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1

. "$(dirname "$(readlink -f "$0")")/fresh_home.sh"

echo 'return 1;' > "$work/probe.js"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/ref.txt"
: >"$work/app.txt"
for round in $(seq 1 "$rounds"); do
  fresh_home "ref-$round"
  r=$("$timer" loaded "$ref")
  fresh_home "app-$round"
  a=$(SORVALEN_PROBE_SCRIPT=$work/probe.js "$timer" "probe: " "$app")
  echo "$r" >>"$work/ref.txt"
  echo "$a" >>"$work/app.txt"
  echo "[startup] round $round: reference window/page $r ms, app window/page $a ms"
done

ref_map=$(cut -d' ' -f1 "$work/ref.txt" | median)
ref_page=$(cut -d' ' -f2 "$work/ref.txt" | median)
app_map=$(cut -d' ' -f1 "$work/app.txt" | median)
app_page=$(cut -d' ' -f2 "$work/app.txt" | median)
awk -v rm="$ref_map" -v rp="$ref_page" -v am="$app_map" -v ap="$app_page" -v n="$rounds" 'BEGIN {
  printf "[startup] medians of %d rounds: window mapped: app %.0f ms, reference %.0f ms (%.2fx, goal <= 1.2x); page loaded: app %.0f ms, reference %.0f ms (%.2fx)\n", n, am, rm, am / rm, ap, rp, ap / rp
}'
