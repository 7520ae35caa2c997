#!/usr/bin/env bash
# Installs the Debian packages the station and its tests need (when any is
# missing) and builds the project into build/ (or the folder given).
#   scripts/setup.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  cmake g++ make pkg-config
  libsdl2-dev libx11-dev libpng-dev zlib1g-dev libsodium-dev
  googletest libgtest-dev libcli11-dev
  scdoc man-db desktop-file-utils systemd dpkg-dev file
  console-setup-linux hershey-fonts-data
  xvfb xauth xdotool x11-apps procps
  postgresql libpq-dev libcpp-httplib-dev
  chromium-driver python3-selenium
  chromium
  libxlsxwriter-dev libreoffice-calc-nogui python3-openpyxl
)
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
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
