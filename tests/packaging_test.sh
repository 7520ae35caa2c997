#!/usr/bin/env bash
# The installed station: what `cmake --install` puts where, the Debian
# packages made by CPack, the desktop entries, icons and metainfo, the
# systemd units, and the packages' life in a scratch root (install, upgrade
# with an edited conffile, remove, purge) with the packaged station run
# there by a user other than root.
#   packaging_test.sh install|deb|lintian|desktop|unit|dpkg|station|station-build|version BUILD_DIR VERSION SOURCE_DIR
# Exit status 77 (a skip for ctest) when a tool the check needs is missing.
set -euo pipefail
what="$1" build="$2" version="$3" source="$4"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/packaging_test.XXXXXX")"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (package $2)"; exit 77; }; }
arch="$(dpkg --print-architecture 2>/dev/null || echo unknown)"

# Every file an install puts under the prefix /usr (or /etc), by package.
station_files() {
  cat <<'LIST'
usr/bin/kadrun
usr/bin/kadrun-unit
usr/lib/systemd/user/kadrun-kiosk.service
usr/lib/systemd/user/kadrun-sync.service
usr/lib/systemd/user/kadrun.service
usr/libexec/zavorin/kadrun-report
usr/libexec/zavorin/kadrun-report-central
usr/libexec/zavorin/kadrun-report-xlsx
usr/libexec/zavorin/kadrun-station
usr/libexec/zavorin/kadrun-sync
usr/share/applications/zavorin.desktop
usr/share/bash-completion/completions/kadrun
usr/share/bash-completion/completions/kadrun-unit
usr/share/doc/zavorin/changelog.gz
usr/share/doc/zavorin/copyright
usr/share/doc/zavorin/kadrun.conf
usr/share/icons/hicolor/128x128/apps/zavorin.png
usr/share/icons/hicolor/256x256/apps/zavorin.png
usr/share/icons/hicolor/48x48/apps/zavorin.png
usr/share/icons/hicolor/64x64/apps/zavorin.png
usr/share/lintian/overrides/zavorin
usr/share/man/man1/kadrun-unit.1.gz
usr/share/man/man1/kadrun.1.gz
usr/share/metainfo/org.zavorin.kadrun.metainfo.xml
usr/share/zavorin/zavorin-kiosk.desktop
LIST
}
server_files() {
  cat <<'LIST'
etc/zavorin/web.conf
usr/lib/systemd/system/kadrun-web.service
usr/libexec/zavorin/kadrun-web
usr/share/doc/zavorin-server/changelog.gz
usr/share/doc/zavorin-server/copyright
usr/share/man/man1/kadrun-web.1.gz
LIST
}
all_files() { { station_files; server_files; } | LC_ALL=C sort; }
units() {
  cat <<'LIST'
usr/lib/systemd/user/kadrun.service
usr/lib/systemd/user/kadrun-kiosk.service
usr/lib/systemd/user/kadrun-sync.service
usr/lib/systemd/system/kadrun-web.service
LIST
}

files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

stage() {  # stage DESTDIR: installs the build there under /usr
  DESTDIR="$1" cmake --install "$build" --prefix /usr >/dev/null
}

# Both packages into $scratch/deb; sets $station_deb and $server_deb.
make_packages() {
  need dpkg-deb dpkg
  need cpack cmake
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 \
    || fail "cpack: $(cat "$scratch/cpack.log")"
  station_deb="$scratch/deb/zavorin_${version}_${arch}.deb"
  server_deb="$scratch/deb/zavorin-server_${version}_${arch}.deb"
  [ -f "$station_deb" ] && [ -f "$server_deb" ] || fail "packages: $(ls "$scratch/deb")"
}
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort; }

# A private X server; sets $display.
start_xvfb() {  # start_xvfb [WIDTHxHEIGHT]
  need Xvfb xvfb
  Xvfb -displayfd 3 -screen 0 "${1:-1024x768}x24" -nolisten tcp 3>"$scratch/display" 2>/dev/null &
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

# The register of the README's screenshot: four employees.
screenshot_register() {  # screenshot_register DIR
  python3 - "$1/kadrun.dat" <<'PY'
import sys
staff = [("17", "CLERK"), ("5", "ANNA NOVAK"), ("42", "BORIS PETROV"), ("101", "DORA KRALJ")]
with open(sys.argv[1], "wb") as register:
    for number, name in staff:
        register.write(number.encode().ljust(6, b"\0") + name.encode().ljust(20, b"\0"))
PY
}

# A new station directory under $scratch, owned by the user given (or root).
station_dir() {  # station_dir [USER]: prints the directory
  local dir
  dir="$(mktemp -d "$scratch/station.XXXXXX")"
  [ -z "${1:-}" ] || chown "$1" "$dir"
  echo "$dir"
}

# The package's own files, a systemd unit's verification and security score.
verify_unit() {  # verify_unit UNIT MANPATH
  local report
  # verify ends with status 0 even for lines it ignores; any word is a fault.
  report="$(MANPATH="$2" systemd-analyze verify "$1" 2>&1)" || fail "systemd-analyze verify $1: $report"
  [ -z "$report" ] || fail "systemd-analyze verify $1: $report"
}
exposure() {  # exposure UNIT: the overall exposure systemd-analyze security gives it
  local mode=()
  case "$1" in */systemd/user/*) mode=(--user) ;; esac
  mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"
  XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze security --offline=true "${mode[@]}" "$1" 2>&1 \
    | sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
}

case "$what" in
install)
  stage "$scratch/root"
  diff -u <(all_files) <(files_under "$scratch/root") || fail "installed files differ from the list"
  [ -x "$scratch/root/usr/bin/kadrun" ] || fail "kadrun is not executable"
  # The installed command finds its programs, and what makes a local report
  # links neither the window nor the database client nor the spreadsheet library.
  "$scratch/root/usr/bin/kadrun" report --help | grep -q -- "--format" || fail "the installed kadrun report --help"
  "$scratch/root/usr/bin/kadrun" sync --help | grep -q -- "--once" || fail "the installed kadrun sync --help"
  ! ldd "$scratch/root/usr/libexec/zavorin/kadrun-report" | grep -E "SDL|X11|libpq|xlsxwriter" \
    || fail "kadrun-report links the libraries above"
  for unit in kadrun kadrun-kiosk; do
    grep -qx "ExecStart=/usr/bin/kadrun --dir \${KADRUN_DIR}" "$scratch/root/usr/lib/systemd/user/$unit.service" \
      || fail "$unit.service does not start the installed kadrun"
  done
  grep -qx "ExecStart=/usr/bin/kadrun sync --dir \${KADRUN_DIR}" "$scratch/root/usr/lib/systemd/user/kadrun-sync.service" \
    || fail "kadrun-sync.service does not start the installed kadrun sync"
  # The manual page is the one man shows, and the completion loads.
  MANPATH="$scratch/root/usr/share/man" man kadrun 2>/dev/null | grep -q "kadrun - ZAVORIN attendance logging station" \
    || fail "man kadrun does not show the installed page"
  bash -c "source '$scratch/root/usr/share/bash-completion/completions/kadrun' && complete -p kadrun" >/dev/null \
    || fail "the bash completion does not load"
  # The copyright file carries the licence of LICENSE, in Debian's format.
  copyright="$scratch/root/usr/share/doc/zavorin/copyright"
  head -1 "$copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    || fail "copyright: not in the machine-readable format"
  diff <(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE") \
       <(sed -n '/^ Permission is hereby granted/,$p' "$copyright" | sed 's/^ //; s/^\.$//') \
    || fail "copyright: the licence text is not LICENSE's"
  zcat "$scratch/root/usr/share/doc/zavorin/changelog.gz" | head -1 | grep -q "^zavorin ($version) " \
    || fail "changelog.gz: the top entry is not version $version"
  echo "install: $(all_files | wc -l) files as listed"
  ;;

deb)
  make_packages
  for deb in "$station_deb" "$server_deb"; do
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Version)" = "$version" ] || fail "$deb: Version $(field Version), want $version"
    [ "$(field Architecture)" = "$arch" ] || fail "$deb: Architecture $(field Architecture)"
    grep -Eq '^[^<]+ <[^@ ]+@[^ ]+\.[^ ]+>$' <<<"$(field Maintainer)" || fail "$deb: Maintainer $(field Maintainer)"
    [[ "$(field Homepage)" == https://* ]] || fail "$deb: Homepage $(field Homepage)"
    [ "$(field Description | wc -l)" -gt 3 ] || fail "$deb: no long description"
  done
  [ "$(dpkg-deb -f "$station_deb" Package)" = zavorin ] || fail "Package: $(dpkg-deb -f "$station_deb" Package)"
  [ "$(dpkg-deb -f "$server_deb" Package)" = zavorin-server ] || fail "Package: $(dpkg-deb -f "$server_deb" Package)"
  [ "$(dpkg-deb -f "$station_deb" Description | head -1)" = "attendance logging station for a serial logging unit" ] \
    || fail "short description: $(dpkg-deb -f "$station_deb" Description | head -1)"

  # The station's Depends: the fonts, and the libraries the programs link as
  # dpkg-shlibdeps found them.  The server's: nothing of a display.
  depends="$(dpkg-deb -f "$station_deb" Depends)"
  for package in console-setup-linux hershey-fonts-data libsdl2-2.0-0 libsodium23 libpng16-16 libc6; do
    grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
  done
  server_depends="$(dpkg-deb -f "$server_deb" Depends)"
  ! grep -Eiq "sdl|libx11|libxext|x11|fonts|hershey|console-setup" <<<"$server_depends" \
    || fail "zavorin-server depends on a display: $server_depends"
  # Every dependency is a package that exists (the suite's machine has them all).
  for package in $(sed 's/([^)]*)//g; s/,/ /g; s/|/ /g' <<<"$depends, $server_depends"); do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" \
      || fail "Depends names $package, which is not an installed package here"
  done

  # Each package holds exactly its own part of an install; the settings of
  # the web application are its conffile.
  diff -u <(station_files) <(contents "$station_deb") || fail "zavorin's contents differ from the list"
  diff -u <(server_files) <(contents "$server_deb") || fail "zavorin-server's contents differ from the list"
  [ "$(dpkg-deb -I "$server_deb" conffiles)" = /etc/zavorin/web.conf ] \
    || fail "conffiles: $(dpkg-deb -I "$server_deb" conffiles 2>&1)"

  # The package's own files, unpacked into a scratch root, run: the
  # installed kadrun finds Debian's fonts as the build tree's does and draws
  # the README's main screen, byte for byte, with every hardening flag.
  dpkg-deb -x "$station_deb" "$scratch/root"
  got="$("$scratch/root/usr/bin/kadrun" --version)"
  [ "$got" = "kadrun (ZAVORIN) $version" ] || fail "kadrun --version: $got"
  start_xvfb
  dir="$(station_dir)"
  screenshot_register "$dir"
  DISPLAY="$display" SDL_AUDIODRIVER=dummy timeout 120 "$scratch/root/usr/bin/kadrun" --dir "$dir" \
    --screenshot "$scratch/installed.png" 2>"$scratch/kadrun.err" || fail "kadrun --screenshot: $(cat "$scratch/kadrun.err")"
  cmp "$source/docs/main-screen.png" "$scratch/installed.png" || fail "the installed kadrun draws another main screen"
  echo "deb: $(basename "$station_deb") $(stat -c %s "$station_deb") bytes, $(basename "$server_deb") $(stat -c %s "$server_deb") bytes"
  echo "deb: zavorin Depends: $depends"
  echo "deb: zavorin-server Depends: ${server_depends:-(none)}"
  ;;

lintian)
  need lintian lintian
  make_packages
  # Every override a package ships says why, on the comment line above it.
  for deb in "$station_deb" "$server_deb"; do
    package="$(dpkg-deb -f "$deb" Package)"
    dpkg-deb -x "$deb" "$scratch/$package"
    overrides="$scratch/$package/usr/share/lintian/overrides/$package"
    [ -f "$overrides" ] || continue
    awk -v file="$package" '/^#/ {reason = 1; next}
      /^[^#[:space:]]/ {if (!reason) {print file ": override without a reason: " $0; bad = 1} reason = 0}
      END {exit bad}' "$overrides" || fail "lintian overrides without a reason"
  done
  lintian --pedantic --display-info --color never "$station_deb" "$server_deb" >"$scratch/lintian.log" 2>&1 || true
  cat "$scratch/lintian.log"
  ! grep -E '^[EW]: ' "$scratch/lintian.log" >/dev/null || fail "lintian reports errors or warnings (above)"
  # The programs are built with Debian's hardening flags: lintian names any
  # program without fortified functions, relro, bind-now or PIE, if only
  # as information.
  ! grep -E '^[EWIPX]: .* hardening-' "$scratch/lintian.log" >/dev/null || fail "programs without hardening (above)"
  grep -Eq '^[EW]: |^[IPX]: |^N: |^$' "$scratch/lintian.log" || [ ! -s "$scratch/lintian.log" ] \
    || fail "lintian did not run: $(head -3 "$scratch/lintian.log")"
  echo "lintian --pedantic: no error, no warning ($(grep -Ec '^[IPX]: ' "$scratch/lintian.log") informational notes above)"
  ;;

desktop)
  need desktop-file-validate desktop-file-utils
  need appstreamcli appstream
  stage "$scratch/root"
  for entry in usr/share/applications/zavorin.desktop usr/share/zavorin/zavorin-kiosk.desktop; do
    desktop-file-validate "$scratch/root/$entry" || fail "$entry"
  done
  grep -qx "Name=ZAVORIN" "$scratch/root/usr/share/applications/zavorin.desktop" || fail "Name is not ZAVORIN"
  grep -q "systemctl --user start kadrun.service" "$scratch/root/usr/share/applications/zavorin.desktop" \
    || fail "the menu entry does not run the desktop unit"
  grep -q "systemctl --user start kadrun-kiosk.service" "$scratch/root/usr/share/zavorin/zavorin-kiosk.desktop" \
    || fail "the autostart entry does not run the kiosk unit"
  # The icon the entries name is installed at every size, each a PNG of it.
  for size in 48 64 128 256; do
    icon="$scratch/root/usr/share/icons/hicolor/${size}x${size}/apps/zavorin.png"
    file -b "$icon" | grep -q "^PNG image data, $size x $size" || fail "icon $size: $(file -b "$icon")"
  done
  metainfo="$scratch/root/usr/share/metainfo/org.zavorin.kadrun.metainfo.xml"
  appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate $metainfo"
  grep -q "<release version=\"$version\" " "$metainfo" || fail "metainfo: no release $version"
  grep -q "<image>https://[^<]*/docs/main-screen.png</image>" "$metainfo" || fail "metainfo: no screenshot"
  echo "desktop: both entries, four icons and the metainfo valid"
  ;;

unit)
  need systemd-analyze systemd
  # Installed under a real prefix, so that systemd finds the kadrun the units
  # start and man finds the page they document.
  prefix="$scratch/prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  grep -qx "ExecStart=$prefix/bin/kadrun --dir \${KADRUN_DIR}" "$prefix/lib/systemd/user/kadrun.service" \
    || fail "ExecStart: $(grep ExecStart= "$prefix/lib/systemd/user/kadrun.service")"
  web="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$prefix/lib/systemd/system/kadrun-web.service")"
  while read -r unit; do
    path="$prefix/${unit#usr/}"
    if [ "$(basename "$unit")" = kadrun-web.service ] && [ ! -x "$web" ]; then
      echo "unit: $web is not part of this build: systemd-analyze verify of kadrun-web.service left out"
    else
      verify_unit "$path" "$prefix/share/man"
    fi
    score="$(exposure "$path")"
    [ -n "$score" ] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" 'BEGIN {exit !(s <= 6.0)}' || fail "$unit: exposure $score, above 6.0"
    grep -qx "UMask=00[27]7" "$path" || fail "$unit: no UMask of 0027 or 0077"
    grep -qx "NoNewPrivileges=yes" "$path" || fail "$unit: NoNewPrivileges is not set"
    echo "unit: $(basename "$unit") exposure $score"
  done < <(units)
  # Which ends bring the station back: the kiosk any end, the desktop unit
  # only failures (EXIT is the operator's, status 2 a bad setting).
  kiosk="$prefix/lib/systemd/user/kadrun-kiosk.service"
  grep -qx "Restart=always" "$kiosk" || fail "kadrun-kiosk.service does not restart after every end"
  ! grep -Eq "^(RestartPreventExitStatus|SuccessExitStatus)=" "$kiosk" || fail "kadrun-kiosk.service lets some end stand"
  grep -qx "StartLimitIntervalSec=0" "$kiosk" || fail "kadrun-kiosk.service gives up after some starts"
  desktop="$prefix/lib/systemd/user/kadrun.service"
  grep -qx "Restart=on-failure" "$desktop" && grep -qx "SuccessExitStatus=1" "$desktop" \
    || fail "kadrun.service restarts EXIT"
  # The station still reaches its device and the display: no private /dev,
  # the X server's sockets bound into its private /tmp.
  for unit in "$desktop" "$kiosk"; do
    ! grep -Eq "^(PrivateDevices=yes|DevicePolicy=)" "$unit" || fail "$unit hides the serial devices"
    grep -qx "BindReadOnlyPaths=-/tmp/.X11-unix" "$unit" || fail "$unit hides the X server's sockets"
    grep -qx "ReadWritePaths=-%h/zavorin" "$unit" || fail "$unit cannot write its station directory"
  done
  ;;

dpkg)
  need dpkg dpkg
  need python3 python3
  make_packages
  # A scratch root with a dpkg database of its own: nothing is installed on
  # the machine that runs the suite.  The libraries the packages depend on
  # are the machine's, so dependencies are not asked of the scratch root.
  root="$scratch/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg_root() { dpkg --root="$root" --force-depends --force-not-root "$@" </dev/null >>"$scratch/dpkg.log" 2>&1 \
    || fail "dpkg $*: $(tail -5 "$scratch/dpkg.log")"; }
  state() { dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }
  conffile="$root/etc/zavorin/web.conf"

  dpkg_root -i "$station_deb" "$server_deb"
  [ "$(state zavorin)" = ii ] && [ "$(state zavorin-server)" = ii ] || fail "not installed: $(state zavorin) $(state zavorin-server)"
  diff -u <(all_files) <(files_under "$root" | grep -v '^var/') || fail "installed files differ from the list"

  # Next versions of the server package: one whose conffile changed, and one
  # after it with the same conffile.  Each is the built package with another
  # version and, for the first, another settings file.
  repack() {  # repack VERSION CONFFILE_LINE OUTPUT
    local tree="$scratch/repack.$1"
    dpkg-deb -R "$server_deb" "$tree"
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
    [ -z "$2" ] || echo "$2" >>"$tree/etc/zavorin/web.conf"
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' \
      | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$tree" "$3" >/dev/null
  }
  repack "$version.1" "#stale_minutes = 30" "$scratch/next.deb"
  repack "$version.2" "#stale_minutes = 30" "$scratch/after.deb"

  # The administrator's edit survives every upgrade.  Where the package's
  # conffile changed too, dpkg would ask; told to keep the edit, it keeps it
  # and puts the package's beside it.
  echo "listen = 127.0.0.1:8181" >>"$conffile"
  dpkg_root --force-confold -i "$scratch/next.deb"
  grep -qx "listen = 127.0.0.1:8181" "$conffile" || fail "the upgrade lost the edited conffile"
  grep -qx "#stale_minutes = 30" "$conffile.dpkg-dist" || fail "no web.conf.dpkg-dist beside the kept edit"
  ! grep -q "^#stale_minutes = 30" "$conffile" || fail "the upgrade took the package's conffile over the edit"
  # Unasked (no terminal, no --force-conf*): the package's conffile is the
  # same as the last, so the edit stays without a question.
  rm "$conffile.dpkg-dist"
  dpkg_root -i "$scratch/after.deb"
  grep -qx "listen = 127.0.0.1:8181" "$conffile" || fail "the second upgrade lost the edited conffile"
  [ "$(dpkg-query --root="$root" -W -f='${Version}' zavorin-server)" = "$version.2" ] || fail "not upgraded"

  # Removing keeps the settings; purging takes them and leaves nothing.
  dpkg_root -r zavorin-server zavorin
  [ "$(state zavorin-server)" = rc ] || fail "zavorin-server after remove: $(state zavorin-server)"
  # zavorin has no conffile: removed, it is gone.
  [ -z "$(state zavorin)" ] || [ "$(state zavorin)" = un ] || fail "zavorin after remove: $(state zavorin)"
  grep -qx "listen = 127.0.0.1:8181" "$conffile" || fail "remove took the edited conffile"
  [ -z "$(files_under "$root" | grep -v -e '^var/' -e '^etc/zavorin/web.conf$')" ] \
    || fail "left after remove: $(files_under "$root" | grep -v -e '^var/' -e '^etc/zavorin/web.conf$')"
  dpkg_root -P zavorin-server zavorin
  [ -z "$(state zavorin-server)" ] || [ "$(state zavorin-server)" = un ] || fail "after purge: $(state zavorin-server)"
  [ -z "$(files_under "$root" | grep -v '^var/')" ] || fail "left after purge: $(files_under "$root" | grep -v '^var/')"
  [ ! -e "$root/etc/zavorin" ] || fail "purge left /etc/zavorin"
  echo "dpkg: installed, upgraded twice keeping the edited web.conf, removed (web.conf kept) and purged (nothing left)"
  ;;

station)
  need setpriv util-linux
  need python3 python3
  make_packages
  # The packaged station run by the user nobody, from a scratch root the
  # packages were installed into.
  root="$scratch/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg --root="$root" --force-depends --force-not-root -i "$station_deb" </dev/null >"$scratch/dpkg.log" 2>&1 \
    || fail "dpkg -i: $(tail -5 "$scratch/dpkg.log")"
  chmod 755 "$scratch"
  start_xvfb 1280x1024
  # As the units run it: the user's own groups (dialout for the device)
  # and the units' umask.
  as_nobody() { (umask 0027 && setpriv --reuid=nobody --regid=nogroup --groups=dialout --reset-env \
    env DISPLAY="$display" SDL_AUDIODRIVER=dummy "$@"); }

  dir="$(station_dir nobody)"
  screenshot_register "$dir" && chown nobody "$dir/kadrun.dat"
  as_nobody timeout 120 "$root/usr/bin/kadrun" --dir "$dir" --screenshot "$dir/main.png" 2>"$scratch/kadrun.err" \
    || fail "kadrun as nobody: $(cat "$scratch/kadrun.err")"
  cmp "$source/docs/main-screen.png" "$dir/main.png" || fail "the station run by nobody draws another main screen"
  echo "station: the packaged kadrun, run by nobody under Xvfb, draws the main screen"

  # As a kiosk runs it, on the 1280x1024 screen of a kiosk PC: full screen,
  # its serial device root:dialout 0660 as Debian makes them, there from
  # the start or plugged in after the station came up; it takes a frame,
  # and its log is readable by its group only.
  for device in present late; do
    dir="$(station_dir nobody)"
    screenshot_register "$dir" && chown nobody "$dir/kadrun.dat"
    python3 "$source/tests/support/kiosk_run.py" "$root/usr/bin/kadrun" "$display" "$dir" \
      "$source/docs/main-screen.png" "$device" || fail "the packaged station as a kiosk, device $device"
    rm -f "$scratch/ttyKIOSK"
  done
  ;;

version)
  # The version reaches the sources through version/version.h alone: a
  # compile definition would recompile its whole target at every version.
  [ -n "$(find "$build" -name flags.make -print -quit)" ] \
    || { echo "SKIP: the build's compile flags are not in flags.make files (not a Makefile build)"; exit 77; }
  defined="$(grep -rl -e '-DZAVORIN_VERSION' --include=flags.make "$build" || true)"
  [ -z "$defined" ] || fail "ZAVORIN_VERSION given on the command line of: $(sed "s|^$build/||; s|/flags.make$||" <<<"$defined" | tr '\n' ' ')"
  grep -qx "#define ZAVORIN_VERSION \"$version\"" "$build/generated/version/version.h" \
    || fail "version/version.h: $(grep ZAVORIN_VERSION "$build/generated/version/version.h")"
  echo "version: $version from packaging/changelog, in version/version.h only"
  ;;

station-build)
  # What scripts/setup.sh --station makes of a new build folder: it must
  # configure without the suite's packages, so it asks for none of them,
  # and offer the target it builds.
  cmake -S "$source" -B "$scratch/station-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZAVORIN_TESTS=OFF -DZAVORIN_SERVER=OFF >"$scratch/configure.log" 2>&1 \
    || fail "the station alone does not configure: $(tail -20 "$scratch/configure.log")"
  ! grep -E '^(GTest_DIR|__pkg_config_checked_HTTPLIB)' "$scratch/station-build/CMakeCache.txt" \
    || fail "the station alone looks for the suite's or the server's packages"
  targets="$(cmake --build "$scratch/station-build" --target help)"
  grep -qx '\.\.\. programs' <<<"$targets" || fail "no target 'programs' in the station's build"
  echo "station-build: configures without GoogleTest and cpp-httplib; target 'programs'"
  ;;

*)
  fail "unknown check $what"
  ;;
esac
