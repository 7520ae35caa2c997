#!/usr/bin/env bash
# Builds the station if needed and starts it.  Without --dir the station
# works in station-data/ beside the checkout (kept out of git).
#   scripts/start.sh [kadrun options...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" "$here/build" >&2
args=("$@")
has_dir=0
for a in "${args[@]}"; do case "$a" in --dir|--dir=*) has_dir=1 ;; esac; done
if [ $has_dir -eq 0 ]; then
  mkdir -p "$here/station-data"
  args=(--dir "$here/station-data" "${args[@]}")
fi
exec "$here/build/station/kadrun" "${args[@]}"
