#!/usr/bin/env bash
# Installs every system package the build, the program and the tests need. Idempotent: when all
# of them are present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libspdlog-dev libsodium-dev libbrotli-dev libpng-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgtk-3-dev
  libpulse-dev libxi-dev libxtst-dev libxext-dev libx11-dev libxcb1-dev libsecret-1-dev libatspi2.0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils openbox xcompmgr picom xclip at-spi2-core pulseaudio pulseaudio-utils gnome-keyring dbus dbus-x11 libsecret-tools
  sox espeak-ng python3 nodejs chromium minisign libglib2.0-bin binutils fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Root installs by itself (a fresh Debian machine has no sudo); another user through sudo.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    as_root=(false)
  else
    as_root=(sudo)
  fi
fi
install() {
  if [ "${as_root[*]}" = false ]; then
    echo "setup: these packages are missing and installing them needs root: $*" >&2
    exit 1
  fi
  echo "setup: installing $*"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if ((${#missing[@]})); then
  install "${missing[@]}"
fi
# npm ships with some Node.js builds and is a separate Debian package with others.
if ! command -v npm >/dev/null 2>&1; then
  install npm
fi
