#!/usr/bin/env bash
# The single-instance guard of the real binary, checked before anything
# touches the data folder and failing closed:
#   start_guard.sh <sorvalen binary>
# When the guard cannot tell whether another instance runs (its folder is not
# private, or the instance holding the lock never answers), the launch says so
# on stderr, exits non-zero, and leaves the home folder as it found it: the
# legacy folder is not renamed and no data folder is created.
set -euo pipefail

app=$(readlink -f "$1")
work=$(mktemp -d /tmp/sorvalen-guard-XXXXXX)
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "[start_guard] FAIL: $*"; failed=1; }

# launch <case> <expected text on stderr>: one start on a fresh home holding only a legacy folder.
launch() {
  local name=$1 expected=$2 home=$work/$1/home rc
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$work/$name/run" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    timeout 30 "$app" >"$work/$name.out" 2>"$work/$name.err"
  rc=$?
  set -e
  if [ $rc -eq 0 ] || [ $rc -eq 124 ]; then fail "$name: exit code $rc"; fi
  grep -qF "[sorvalen] single instance: " "$work/$name.err" || fail "$name: no message: $(cat "$work/$name.err")"
  grep -qF "$expected" "$work/$name.err" || fail "$name: message without \"$expected\": $(cat "$work/$name.err")"
  grep -qF "not starting" "$work/$name.err" || fail "$name: the launch went on: $(cat "$work/$name.err")"
  [ -f "$home/.tambrell/config.yaml" ] || fail "$name: the legacy folder was moved"
  [ ! -e "$home/.sorvalen" ] || fail "$name: the data folder was created"
  echo "[start_guard] $name: exit $rc, $(head -c 300 "$work/$name.err")"
}

prepare() {  # prepare <case>: a home with a legacy data folder and a private runtime folder
  mkdir -p "$work/$1/home/.tambrell" "$work/$1/run"
  chmod 700 "$work/$1/run"
  printf 'mcp:\n  port: 0\n' >"$work/$1/home/.tambrell/config.yaml"
}

# ---- 1. the instance folder is open to others ----
prepare open
mkdir -m 755 "$work/open/run/sorvalen"
launch open "instance folder is not private"

# ---- 2. another process holds the instance lock and never answers ----
prepare silent
mkdir -m 700 "$work/silent/run/sorvalen"
# One process that takes the lock and then only sleeps, so that killing it frees the lock.
(exec 9>"$work/silent/run/sorvalen/instance.lock" && flock 9 && exec sleep 120) >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do  # until the holder has the lock
  flock -n "$work/silent/run/sorvalen/instance.lock" true || break
  sleep 0.1
done
launch silent "connect to the running instance"

[ $failed -eq 0 ] && echo "[start_guard] ok"
exit $failed
