#!/usr/bin/env bash
# Builds the station if needed and starts it.  Without --dir the station
# works in station-data/ inside the checkout (kept out of git).  Installs
# and builds only what the station needs (scripts/setup.sh --station).
#   scripts/start.sh [kadrun options...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" --station "$here/build" >&2
args=("$@")
has_dir=0
for a in "${args[@]}"; do case "$a" in --dir|--dir=*) has_dir=1 ;; esac; done
if [ $has_dir -eq 0 ]; then
  mkdir -p "$here/station-data"
  args=(--dir "$here/station-data" "${args[@]}")
fi
exec "$here/build/station/kadrun" "${args[@]}"
