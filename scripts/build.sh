#!/usr/bin/env bash
# Configures and builds one build folder: build.sh NAME [cmake options...] [-- ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; shift
opts=(); targets=()
while (($#)); do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
cmake -S . -B "build/$name" -G Ninja "${opts[@]}" >/dev/null
ninja -C "build/$name" "${targets[@]}"
