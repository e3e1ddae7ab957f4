# Sourced by the screenshot scripts after they set XDG_CONFIG_HOME:
# SCREENSHOT_MAIN_SIZE=820x560 opens the main window at that size, as the
# window's saved size, instead of its default 1100x720.
if [ -n "${SCREENSHOT_MAIN_SIZE:-}" ]; then
  [[ $SCREENSHOT_MAIN_SIZE =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "[screenshots] bad SCREENSHOT_MAIN_SIZE" >&2; exit 2; }
  mkdir -p "$XDG_CONFIG_HOME/sorvalen"
  printf '{"main": {"width": %d, "height": %d, "x": 100, "y": 100, "maximized": false}}' \
    "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" > "$XDG_CONFIG_HOME/sorvalen/.window-state.json"
fi
