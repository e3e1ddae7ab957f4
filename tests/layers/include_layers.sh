#!/usr/bin/env bash
# Dependencies point one way: each folder of src/ includes only the folders
# below it (base <- store <- capture/transcribe <- recording <- mcp/app; the
# platform interfaces, which stand on base alone, from anywhere).
#   include_layers.sh <src folder>
# Prints every include that points the wrong way and fails when there is one.
set -euo pipefail
src=$1

declare -A allowed=(
  [base]="base"
  [platform]="base platform"
  [store]="base platform store"
  [capture]="base platform store capture"
  [transcribe]="base platform store transcribe"
  [recording]="base platform store capture transcribe recording"
  [mcp]="base platform store capture transcribe recording mcp"
  [app]="base platform store capture transcribe recording mcp app"
)

status=0
for layer in "${!allowed[@]}"; do
  [ -d "$src/$layer" ] || continue
  while IFS=: read -r file line include; do
    [[ $include =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    [ -d "$src/$target" ] || continue
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "[layers] ${file#"$src"/}:$line: $layer includes $target: ${include#*#}"
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$layer" || true)
done
[ $status -eq 0 ] && echo "[layers] ok"
exit $status
