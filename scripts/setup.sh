#!/usr/bin/env bash
# Installs everything the build, the program and the tests need, from Debian's
# package archive only. Safe to run again: it does nothing when all is present.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-22 libclang-rt-22-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libeigen3-dev
  libmpg123-dev libzip-dev librubberband-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libflac-dev libvorbis-dev libogg-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
  libpng-dev libjpeg-dev zlib1g-dev libjack-jackd2-dev
  dpf-source dpkg-dev debian-archive-keyring xvfb xauth xfonts-base libgl1-mesa-dri fonts-dejavu-core
  x11-utils x11-xserver-utils
  jackd2 qtractor swh-lv2 calf-plugins
)

installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true; } | awk '/ install ok installed$/ {print $1}')
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # jackd2 asks whether to enable real-time scheduling for the audio group;
  # answer it up front so the install never stops for a prompt.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  log=$(mktemp)
  if ! { $SUDO apt-get update -qq &&
         $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "setup: installing packages failed (full log: $log)" >&2
    exit 1
  fi
  rm -f "$log"
fi

# Further steps: libraries that are built here from Debian's source packages
# (JUCE, libwabt), kept in a cache folder shared by every checkout.
for step in "$here"/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
