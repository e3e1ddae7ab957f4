# Sourced by the end-to-end scripts that start the app: app_home WORK gives the
# app a private home under WORK (runtime, data, cache and config folders, the
# data folder with its notes) and a config.yaml that puts the MCP server on a
# port the system chooses, so that parallel runs never collide.
app_home() {
  export HOME=$1/home
  export XDG_RUNTIME_DIR=$1/run
  export XDG_DATA_HOME=$HOME/.local/share
  export XDG_CACHE_HOME=$HOME/.cache
  export XDG_CONFIG_HOME=$HOME/.config
  export NO_AT_BRIDGE=1
  mkdir -p "$HOME/.sorvalen/notes" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  chmod 700 "$XDG_RUNTIME_DIR" "$HOME/.sorvalen"
  printf 'mcp:\n  port: 0\n' > "$HOME/.sorvalen/config.yaml"
}

# app_home_on_rig WORK: app_home, with the app and its web processes on the
# sound server that tests/capture/pulse_rig.sh started in WORK/rig.
app_home_on_rig() {
  app_home "$1"
  export XDG_RUNTIME_DIR=$1/rig/run
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
}
