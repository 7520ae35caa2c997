#!/usr/bin/env bash
# The installed station: what `cmake --install` puts where, the Debian
# package made by CPack, the desktop entries and the systemd user unit.
#   packaging_test.sh install|deb|desktop|unit BUILD_DIR VERSION
# Exit status 77 (a skip for ctest) when a tool the check needs is missing.
set -euo pipefail
what="$1" build="$2" version="$3"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/packaging_test.XXXXXX")"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (package $2)"; exit 77; }; }

# Every file an install puts under the prefix /usr, and nothing else.
expected_files() {
  cat <<'LIST'
usr/bin/kadrun
usr/bin/kadrun-unit
usr/lib/systemd/user/kadrun.service
usr/libexec/zavorin/kadrun-report
usr/libexec/zavorin/kadrun-report-central
usr/libexec/zavorin/kadrun-report-xlsx
usr/libexec/zavorin/kadrun-station
usr/libexec/zavorin/kadrun-sync
usr/share/applications/zavorin.desktop
usr/share/bash-completion/completions/kadrun
usr/share/bash-completion/completions/kadrun-unit
usr/share/doc/zavorin/kadrun.conf
usr/share/icons/hicolor/128x128/apps/zavorin.png
usr/share/man/man1/kadrun-unit.1.gz
usr/share/man/man1/kadrun.1.gz
usr/share/zavorin/zavorin-kiosk.desktop
LIST
}

files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

stage() {  # stage DESTDIR: installs the build there under /usr
  DESTDIR="$1" cmake --install "$build" --prefix /usr >/dev/null
}

# A private X server for the screenshots; sets $display.
start_xvfb() {
  need Xvfb xvfb
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  xvfb_pid=$!
  # Up to a minute: a loaded machine can be slow, and the wait ends once it is up.
  for _ in $(seq 600); do
    [ -s "$scratch/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$scratch/display" ] || fail "Xvfb did not start"
  display=":$(cat "$scratch/display")"
}

screenshot() {  # screenshot KADRUN PNG: the main screen of an empty station
  local dir
  dir="$(mktemp -d "$scratch/station.XXXXXX")"
  DISPLAY="$display" SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 \
    timeout 120 "$1" --dir "$dir" --screenshot "$2" 2>"$dir.err" || fail "$1 --screenshot: $(cat "$dir.err")"
}

case "$what" in
install)
  stage "$scratch/root"
  diff -u <(expected_files) <(files_under "$scratch/root") || fail "installed files differ from the list"
  [ -x "$scratch/root/usr/bin/kadrun" ] || fail "kadrun is not executable"
  # The installed command finds its programs, and what makes a local report
  # links neither the window nor the database client nor the spreadsheet library.
  "$scratch/root/usr/bin/kadrun" report --help | grep -q -- "--format" || fail "the installed kadrun report --help"
  "$scratch/root/usr/bin/kadrun" sync --help | grep -q -- "--once" || fail "the installed kadrun sync --help"
  ! ldd "$scratch/root/usr/libexec/zavorin/kadrun-report" | grep -E "SDL|X11|libpq|xlsxwriter" \
    || fail "kadrun-report links the libraries above"
  grep -qx "ExecStart=/usr/bin/kadrun --dir \${KADRUN_DIR}" "$scratch/root/usr/lib/systemd/user/kadrun.service" \
    || fail "the unit does not start the installed kadrun"
  # The manual page is the one man shows, and the completion loads.
  MANPATH="$scratch/root/usr/share/man" man kadrun 2>/dev/null | grep -q "kadrun - ZAVORIN attendance logging station" \
    || fail "man kadrun does not show the installed page"
  bash -c "source '$scratch/root/usr/share/bash-completion/completions/kadrun' && complete -p kadrun" >/dev/null \
    || fail "the bash completion does not load"
  echo "install: $(expected_files | wc -l) files as listed"
  ;;

deb)
  need dpkg-deb dpkg
  need cpack cmake
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 \
    || fail "cpack: $(cat "$scratch/cpack.log")"
  deb="$scratch/deb/zavorin_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no package $deb: $(ls "$scratch/deb")"

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = zavorin ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  description="$(field Description)"
  [ "$(printf '%s\n' "$description" | head -1)" = "attendance logging station for a serial logging unit" ] \
    || fail "short description: $(printf '%s\n' "$description" | head -1)"
  [ "$(printf '%s\n' "$description" | wc -l)" -gt 3 ] || fail "no long description"
  # The fonts, and the libraries the programs link as dpkg-shlibdeps found them.
  depends="$(field Depends)"
  for package in console-setup-linux hershey-fonts-data libsdl2-2.0-0 libsodium23 libpng16-16 libc6; do
    grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
  done
  # Every dependency is a package that exists (the suite's machine has them all).
  for package in $(sed 's/([^)]*)//g; s/,/ /g' <<<"$depends"); do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" \
      || fail "Depends names $package, which is not an installed package here"
  done

  # The package holds exactly what an install puts under /usr.
  diff -u <(expected_files) <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort) \
    || fail "package contents differ from the list"

  # The package's own files, unpacked into a scratch root, run: the
  # installed kadrun finds Debian's fonts as the build tree's does and draws
  # the same main screen, byte for byte.
  dpkg-deb -x "$deb" "$scratch/root"
  got="$("$scratch/root/usr/bin/kadrun" --version)"
  [ "$got" = "kadrun (ZAVORIN) $version" ] || fail "kadrun --version: $got"
  start_xvfb
  screenshot "$build/station/kadrun" "$scratch/build-tree.png"
  screenshot "$scratch/root/usr/bin/kadrun" "$scratch/installed.png"
  cmp "$scratch/build-tree.png" "$scratch/installed.png" || fail "the installed kadrun draws another main screen"
  echo "deb: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
  ;;

desktop)
  need desktop-file-validate desktop-file-utils
  stage "$scratch/root"
  for entry in usr/share/applications/zavorin.desktop usr/share/zavorin/zavorin-kiosk.desktop; do
    desktop-file-validate "$scratch/root/$entry" || fail "$entry"
  done
  grep -qx "Name=ZAVORIN" "$scratch/root/usr/share/applications/zavorin.desktop" || fail "Name is not ZAVORIN"
  # The icon the entries name is installed, and is a PNG.
  file -b "$scratch/root/usr/share/icons/hicolor/128x128/apps/zavorin.png" | grep -q "^PNG image data, 128 x 128" \
    || fail "icon: $(file -b "$scratch/root/usr/share/icons/hicolor/128x128/apps/zavorin.png")"
  echo "desktop: both entries valid"
  ;;

unit)
  need systemd-analyze systemd
  # Installed under a real prefix, so that systemd finds the kadrun the unit
  # starts and man finds the page the unit documents.
  prefix="$scratch/prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  unit="$prefix/lib/systemd/user/kadrun.service"
  grep -qx "ExecStart=$prefix/bin/kadrun --dir \${KADRUN_DIR}" "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
  # verify ends with status 0 even for lines it ignores; any word is a fault.
  report="$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
  echo "unit: systemd-analyze verify found nothing"
  ;;

*)
  fail "unknown check $what"
  ;;
esac
