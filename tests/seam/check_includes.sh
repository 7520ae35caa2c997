#!/usr/bin/env bash
# Proves the seam: no source of the station's core reaches SDL, X11 or the
# terminal settings through any chain of includes, and the line library
# reaches no SDL or X11.  Each source's full include graph comes from the
# compiler itself (-M) with the same include path the build uses, SDL's
# included, so an include of <SDL.h> anywhere is found wherever it hides.
#   check_includes.sh ROOT CXX [compiler flags...]
# Prints each offending file with the header it reaches; exit status 1 then.
set -uo pipefail
root="$1"; cxx="$2"; shift 2
flags=("$@")

core=(station screens register panel mouse graphics host files stationdir settings messages)
machine='(/SDL2?/|/SDL[^/]*\.h$|/X11/|/termios\.h$|/termbits\.h$)'
windowing='(/SDL2?/|/SDL[^/]*\.h$|/X11/)'

status=0
check_folder() {  # folder, pattern of forbidden headers
  local folder="$1" forbidden="$2" file deps bad
  [ -d "$root/$folder" ] || return 0
  while IFS= read -r -d '' file; do
    if ! deps="$("$cxx" -std=c++20 -x c++ -M "${flags[@]}" -I"$root" "$file" 2>&1)"; then
      echo "${file#"$root"/}: does not preprocess without the machine's headers:"
      echo "$deps" | head -3
      status=1
      continue
    fi
    # The first forbidden header in include order is the one named in code.
    bad="$(echo "$deps" | tr ' \\' '\n\n' | grep -E -m1 "$forbidden")"
    if [ -n "$bad" ]; then
      echo "${file#"$root"/}: reaches $bad"
      status=1
    fi
  done < <(find "$root/$folder" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
}

for folder in "${core[@]}"; do check_folder "$folder" "$machine"; done
check_folder line "$windowing"
[ "$status" -eq 0 ] && echo "seam holds: no core source reaches SDL, X11 or termios"
exit "$status"
