# Sourced by the scripts that run the app's windows: x_session SECONDS SCREEN
# [ARG...] runs the sourcing script again, as `bash SCRIPT --inner ARG...`, in
# a session of its own, as a desktop gives one, and ends it after SECONDS: a
# private session bus and a private X server whose screen is SCREEN
# (WIDTHxHEIGHT, 24-bit colour).
# The X server runs with -noreset, as a desktop session's does: one that
# resets when its last client leaves refuses, now and then on a loaded
# machine, a client that connects while it resets (a second launch, an
# update's new image).
x_session() {
  local seconds=$1 screen=$2
  shift 2
  exec timeout "$seconds" dbus-run-session -- xvfb-run -a -s "-screen 0 ${screen}x24 -noreset" \
    bash "$(readlink -f "$0")" --inner "$@"
}
