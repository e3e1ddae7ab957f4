# Sourced by the desktop benchmarks: fresh_home <name> makes $work/<name> a
# fresh HOME with its own XDG folders and exports them, with the MCP server on
# a port the system chooses, so that parallel runs never collide.
fresh_home() {
  export HOME=$work/$1/home
  export XDG_RUNTIME_DIR=$work/$1/run
  export XDG_DATA_HOME=$HOME/.local/share
  export XDG_CACHE_HOME=$HOME/.cache
  export XDG_CONFIG_HOME=$HOME/.config
  mkdir -p "$HOME/.sorvalen" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'mcp:\n  port: 0\n' > "$HOME/.sorvalen/config.yaml"
}
