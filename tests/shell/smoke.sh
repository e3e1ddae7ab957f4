#!/usr/bin/env bash
# Smoke test of the desktop app under a private X server and session bus:
#   smoke.sh <sorvalen binary> <output folder>
# On a temporary HOME: the app starts and the main window shows the page; a
# command round trip from the page answers; the three windows' pages share one
# web process (which returns large freed blocks to the system), each with its
# own bridge; a second launch hands over its arguments and exits 0;
# "--autostart" leaves every window hidden. Saves a
# screenshot of the main window in the output folder.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  app=$(readlink -f "$1")
  out=$(mkdir -p "$2" && readlink -f "$2")
  . "$(dirname "$(readlink -f "$0")")/../support/x_session.sh"
  x_session 150 1280x1024 "$app" "$out"
fi

app=$2
out=$3
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d /tmp/sorvalen-smoke-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
export XDG_RUNTIME_DIR=$work/run
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache
export XDG_CONFIG_HOME=$HOME/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/elsewhere"
chmod 700 "$XDG_RUNTIME_DIR"
# The MCP server on a port the system chooses, so that parallel runs never collide.
mkdir -p "$HOME/.sorvalen"
printf 'mcp:\n  port: 0\n' > "$HOME/.sorvalen/config.yaml"
export NO_AT_BRIDGE=1

failed=0
fail() { echo "[smoke] FAIL: $*"; failed=1; }

probe() {  # probe <wait-for-package: true|false> <close-at-end: true|false> <file>
  sed -e "s/WAIT_FOR_PACKAGE/$1/g" -e "s/CLOSE_AT_END/$2/g" "$here/probe_main.js" > "$3"
}

. "$here/../support/wait_for.sh"

# ---- 1. a normal start, a second launch, the page's answers, a screenshot ----
probe true false "$work/probe-main.js"
SORVALEN_PROBE_SCRIPT=$work/probe-main.js "$app" >"$work/main.out" 2>"$work/main.err" &
pid=$!
if ! wait_for 30 test -S "$XDG_RUNTIME_DIR/sorvalen/instance.sock"; then
  fail "the app did not start listening for second launches"
fi

set +e
(cd "$work/elsewhere" && timeout 20 "$app" meeting.sorv --other)
rc=$?
set -e
[ $rc -eq 0 ] || fail "second launch exited with $rc"

if wait_for 60 probe_line "$work/main.out" >/dev/null; then
  line=$(probe_line "$work/main.out")
  echo "[smoke] $line"
  grep -qF '"failures":[]' <<<"$line" || fail "page checks: $line"
  grep -qF "\"pending\":\"$work/elsewhere/meeting.sorv\"" <<<"$line" || fail "handed-over package path: $line"
  grep -qF '"main":true' <<<"$line" || fail "main window not shown: $line"
  # The three windows' pages live in one web process.
  web=0
  for stat in /proc/[0-9]*/stat; do
    child=$(sed -E 's/^([0-9]+) \((.*)\) . ([0-9]+) .*/\1 \3 \2/' "$stat" 2>/dev/null || true)
    read -r cpid ppid name <<<"$child"
    [ "${ppid:-}" = "$pid" ] && [ "${name:-}" = "WebKitWebProces" ] && web=$((web + 1)) && web_pid=$cpid
  done
  [ $web -eq 1 ] || fail "web processes of the app: $web, expected 1"
  # It returns large freed blocks to the system (a long playback would keep them).
  tr '\0' '\n' <"/proc/$web_pid/environ" | grep -qx 'MALLOC_MMAP_THRESHOLD_=131072' ||
    fail "the web process keeps glibc's moving mmap threshold"
  sleep 1  # let the page paint before the picture
  import -window root "$out/shell-main.png" || fail "screenshot"
  # The main window carries the application's 32 x 32 icon. It is the first
  # window named "sorvalen" (the tray's fallback icon window is another one of
  # the same class).
  main_id=$(xwininfo -root -tree | awk '$2 == "\"sorvalen\":" {print $1; exit}')
  icon=$(xprop -id "$main_id" _NET_WM_ICON 2>&1 | head -2 || true)
  grep -qF "Icon (32 x 32)" <<<"$icon" || fail "main window icon: $main_id $icon"
else
  fail "no answer from the page"
  cat "$work/main.err" >&2
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""

# The web view's storage (local storage holds per-meeting keys) is the user's alone.
for dir in "$XDG_DATA_HOME/sorvalen" "$XDG_DATA_HOME/sorvalen/webview" "$XDG_CACHE_HOME/sorvalen" \
  "$XDG_CACHE_HOME/sorvalen/webview"; do
  mode=$(stat -c %a "$dir" 2>&1 || true)
  [ "$mode" = 700 ] || fail "the web view's folder $dir is $mode, not 700"
done

# ---- 2. a start at login leaves every window hidden; closing a window never on the screen saves no place for it ----
probe false true "$work/probe-autostart.js"
rm -f "$XDG_CONFIG_HOME/sorvalen/.window-state.json"
set +e
SORVALEN_PROBE_SCRIPT=$work/probe-autostart.js SORVALEN_PROBE_EXIT=1 timeout 60 "$app" --autostart \
  >"$work/autostart.out" 2>"$work/autostart.err"
rc=$?
set -e
[ $rc -eq 0 ] || { fail "--autostart run exited with $rc"; cat "$work/autostart.err" >&2; }
line=$(grep '^probe: ' "$work/autostart.out" || true)
echo "[smoke] $line"
grep -qF '"visible":{"callprompt":false,"main":false,"widget":false}' <<<"$line" ||
  fail "--autostart: windows shown: $line"
grep -qF '"failures":[]' <<<"$line" || fail "--autostart page checks: $line"
state_file=$XDG_CONFIG_HOME/sorvalen/.window-state.json
[ ! -e "$state_file" ] || fail "a place saved for a window never shown: $(cat "$state_file" 2>&1)"

[ $failed -eq 0 ] && echo "[smoke] ok"
exit $failed
