#!/usr/bin/env bash
# Proves the layering: a source includes only from its own folder or from a
# folder of a lower layer, so no folder reaches up into one that builds on
# it.  The layers are listed here, lowest first; a folder in none of them is
# an error too, so that a new folder is given its place.  Tests sit above
# everything and are not checked; an include of a path that is no folder of
# the tree (the tests' "support/...", which the sync benchmark shares) is
# not one of the tree's folders either.
#   check_layers.sh ROOT
# Prints each upward include as FILE: includes FOLDER/... (layer N above M).
set -uo pipefail
root="$1"

layers=(
  "stationdir messages helpers version files"
  "host command_line"
  "settings line sdl mouse graphics attendance register"
  "screens report"
  "panel central"
  "station sync web"
  "tools packaging completion"
)
declare -A layer_of
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do layer_of[$folder]=$i; done
done

status=0
while IFS= read -r -d '' dir; do
  folder="${dir#"$root"/}"
  case "$folder" in tests|man|docs|scripts|build*|.*) continue ;; esac
  if [ -z "$(find "$dir" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ]; then continue; fi
  if [ -z "${layer_of[$folder]+x}" ]; then
    echo "$folder/: a folder of sources in no layer of tests/seam/check_layers.sh"
    status=1
    continue
  fi
  own=${layer_of[$folder]}
  while IFS= read -r -d '' file; do
    rel="${file#"$root"/}"
    while IFS= read -r target; do
      [ "$target" = "$folder" ] && continue
      other=${layer_of[$target]-}
      if [ -z "$other" ]; then
        [ -d "$root/$target" ] || continue  # not a folder of this tree
        echo "$rel: includes $target/... (a folder in no layer)"
        status=1
      elif [ "$other" -ge "$own" ]; then
        echo "$rel: includes $target/... (layer $other, not below $folder/'s $own)"
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$file" | sort -u)
  done < <(find "$dir" -maxdepth 2 \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print0 | sort -z)
done < <(find "$root" -mindepth 1 -maxdepth 1 -type d -print0 | sort -z)
[ "$status" -eq 0 ] && echo "layers hold: no folder includes from one above it"
exit "$status"
