#!/usr/bin/env bash
# Installs the Debian packages the project needs (when any is missing) and
# builds the project into build/ (or the folder given).
#   scripts/setup.sh [--station] [BUILD_DIR] [extra cmake options...]
# Without --station: everything, the test suite and its tools included (what
# scripts/test.sh runs).  With --station: only what the station's programs
# need to build and run, and only those programs (what scripts/start.sh runs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
station_only=0
if [ "${1:-}" = --station ]; then
  station_only=1
  shift
fi

# To build and run the station, kadrun report and kadrun sync.
station_packages=(
  cmake g++ make pkg-config dpkg-dev scdoc
  libsdl2-dev libx11-dev libpng-dev zlib1g-dev libsodium-dev libcli11-dev libpq-dev libxlsxwriter-dev
  console-setup-linux hershey-fonts-data
)
# To build the rest (the web application, the tests, the benchmarks) and run
# the suite: a private X server and PostgreSQL, a browser, the packaging tools.
suite_packages=(
  googletest libgtest-dev
  xvfb xauth xdotool x11-apps procps python3 util-linux
  postgresql libcpp-httplib-dev
  chromium chromium-driver python3-selenium
  man-db desktop-file-utils systemd file lintian appstream
  libreoffice-calc-nogui python3-openpyxl
)
packages=("${station_packages[@]}")
[ "$station_only" -eq 1 ] || packages+=("${suite_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="${1:-$here/build}"
shift || true
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "$station_only" -eq 1 ]; then
  # A build folder made here has no tests; one the suite made keeps them.
  [ -f "$build/CMakeCache.txt" ] || options+=(-DZAVORIN_TESTS=OFF -DZAVORIN_SERVER=OFF)
  cmake -S "$here" -B "$build" "${options[@]}" "$@" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target programs
else
  cmake -S "$here" -B "$build" "${options[@]}" -DZAVORIN_TESTS=ON -DZAVORIN_SERVER=ON "$@" >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi
