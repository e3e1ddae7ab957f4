# Shell helper for the scripts that drive the app: sourced, not run.

wait_for() {  # wait_for <seconds> <command...>: until the command succeeds; 1 when time runs out
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# probe_line <file>: prints the app's first whole "probe: …" line and succeeds;
# fails while there is none. The app writes that line through a buffer, so a
# reader polling the file can meet its first part alone: a line counts once
# its newline is there (read gives up on an unterminated last line).
probe_line() {
  local line
  [ -f "$1" ] || return 1  # the app, started in the background, has not opened it yet
  while IFS= read -r line; do
    if [[ $line == "probe: "* ]]; then printf '%s\n' "$line"; return 0; fi
  done < "$1"
  return 1
}
