# Shell helper for the scripts that drive the app: sourced, not run.

wait_for() {  # wait_for <seconds> <command...>: until the command succeeds; 1 when time runs out
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
