#!/usr/bin/env bash
# Configures and builds one build folder: build.sh NAME [cmake options...] [-- ninja targets...]
# The compilers run side by side only as far as memory allows (the largest sources take about
# 2.5 GB each to compile); a -j among the ninja arguments overrides that.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
name=$1; shift
opts=(); targets=()
while (($#)); do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
cmake -S . -B "build/$name" -G Ninja "${opts[@]}" >/dev/null
ninja -C "build/$name" -j "$(jobs_for 2560)" "${targets[@]}"
