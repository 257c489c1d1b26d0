#!/usr/bin/env bash
# Installs what is missing, builds, and runs Velmorin Desktop with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo -- velmorin-desktop
exec build/release/velmorin-desktop "$@"
