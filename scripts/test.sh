#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a normal build,
# the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)
# Each stage says how much disk is left: a full disk fails a link with no word of the cause.
stage() {
  echo "== $* ($(( $(date +%s) - start ))s, $(df -h --output=avail . | tail -1 | tr -d ' ') free)"
}

stage setup
bash scripts/setup.sh
[ -x scripts/setup-browser.sh ] && bash scripts/setup-browser.sh

# Tests side by side: the processors, and about a gigabyte each (a page test runs a browser, a
# sanitizer test its shadow memory).
source scripts/jobs.sh
jobs=$(jobs_for 1024)
stage "build (normal)"
# Line tables are all the debug information the tests' backtraces use; full debug information
# would cost the optimised build a fifth of its time.
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# The sanitizer builds are clang's and unoptimised: instrumented, clang compiles Asio's and
# Beast's coroutines in half g++'s time, and their tests take seconds either way (g++ builds
# the program that the normal build tests). Line tables are all the debug information their
# reports use. Their sources are compiled a few to a unit (VELMORIN_UNITY).
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
sanitizer_flags=("${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O0
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMORIN_UNITY=ON)
have_fuzz=false
compgen -G "fuzz/*_fuzz.cpp" >/dev/null && have_fuzz=true

# The later stages' builds, one after another, each writing its log to build/NAME.log and its
# status to build/NAME.built; the first that fails ends them.
later_builds() {
  local later=(nice -n 19) rc
  ionice -c 2 -n 7 true 2>/dev/null && later+=(ionice -c 2 -n 7)
  rc=0
  "${later[@]}" bash scripts/build.sh asan "${sanitizer_flags[@]}" -DVELMORIN_SANITIZE=address \
    -- unit_tests >build/asan.log 2>&1 || rc=$?
  echo "$rc" >build/asan.built
  ((rc == 0)) || return 0
  "${later[@]}" bash scripts/build.sh tsan "${sanitizer_flags[@]}" -DVELMORIN_SANITIZE=thread \
    -- concurrency_tests >build/tsan.log 2>&1 || rc=$?
  echo "$rc" >build/tsan.built
  ((rc == 0)) || return 0
  if $have_fuzz; then
    "${later[@]}" bash scripts/build.sh fuzz "${clang[@]}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_FUZZ=ON >build/fuzz.log 2>&1 || rc=$?
    echo "$rc" >build/fuzz.built
  fi
}

# Waits for a later build, prints its log and ends the run when it failed.
await_build() {
  while [ ! -s "build/$1.built" ]; do
    if ! kill -0 "$later_pid" 2>/dev/null && [ ! -s "build/$1.built" ]; then
      echo "the $1 build ended without a status"; exit 1
    fi
    sleep 2
  done
  cat "build/$1.log"
  [ "$(cat "build/$1.built")" = 0 ] || exit 1
}

source scripts/peers.sh
# The integration tests take turns on the peers and leave the processors idle for much of their
# time: the later builds go on beside the tests, at the lowest priority, in a process group of
# their own that the end of the run stops.
rm -f build/asan.built build/tsan.built build/fuzz.built
set -m
later_builds >build/later.log 2>&1 &
later_pid=$!
set +m
finish() { kill -- -"$later_pid" 2>/dev/null || true; peers_stop; }
trap finish EXIT
stage "start peers"
peers_start

status=0
stage "tests (normal build)"
ctest --test-dir build/release --output-on-failure -j "$jobs" || status=1

stage "build (address + undefined sanitizers)"
await_build asan
stage "unit tests (address + undefined sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" || status=1

stage "build (thread sanitizer)"
await_build tsan
stage "concurrency tests (thread sanitizer)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L concurrency --output-on-failure -j "$jobs" || status=1

if $have_fuzz; then
  stage "build (fuzz targets, clang)"
  await_build fuzz
  stage "fuzz targets"
  # Side by side, each for the same seconds of its own: a target is one busy process and up to
  # its memory limit. A target's bound is seconds of the clock, so as many run at once as the
  # memory holds: on a machine with fewer processors they share them, each over fewer inputs.
  fuzz_seconds=${VELMORIN_FUZZ_SECONDS:-30}
  fuzz_rss_mb=2048
  fuzz_one() {
    local f=$1 name corpus rc=0
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "build/fuzz/work-$name"
    "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb="$fuzz_rss_mb" \
      "build/fuzz/work-$name" ${corpus:+$( [ -d "$corpus" ] && echo "$corpus")} \
      >"build/fuzz/$name.log" 2>&1 || rc=$?
    echo "$rc" >"build/fuzz/$name.status"
  }
  # The peers run as this shell's jobs too: only the fuzzers' own processes are counted.
  fuzz_jobs=$(jobs_in_memory "$fuzz_rss_mb")
  fuzz_targets=(); fuzz_running=()
  for f in build/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    fuzz_targets+=("$f")
    rm -f "build/fuzz/$(basename "$f").status"
    while :; do
      alive=()
      for pid in "${fuzz_running[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
      fuzz_running=("${alive[@]}")
      (( ${#fuzz_running[@]} < fuzz_jobs )) && break
      sleep 1
    done
    fuzz_one "$f" &
    fuzz_running+=($!)
  done
  for pid in "${fuzz_running[@]}"; do wait "$pid" || true; done
  for f in "${fuzz_targets[@]}"; do
    name=$(basename "$f")
    if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" != 0 ]; then
      echo "fuzz target $name failed:"; tail -40 "build/fuzz/$name.log"; status=1
    else
      echo "fuzz target $name: $(grep -E '^Done' "build/fuzz/$name.log" || echo ran)"
    fi
  done
fi

du -sh build/*/ 2>/dev/null || true
stage "done"
exit $status
