#!/usr/bin/env bash
# Installs what is missing, builds, and runs Velmorin Desktop with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Started through sudo: the packages are in, the program is built and runs as the user who
# asked, on that user's desktop (sudo keeps neither the display nor the session's folders).
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  exec sudo -u "$SUDO_USER" -H env DISPLAY="${DISPLAY:-:0}" XDG_RUNTIME_DIR="/run/user/$uid" \
    bash scripts/run.sh "$@"
fi
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo -- velmorin-desktop
exec build/release/velmorin-desktop "$@"
