#!/usr/bin/env bash
# How many jobs the machine holds at once: its processors, and no more than its available
# memory allows at MB megabytes a job (at least one). Sourced: jobs_for MB
jobs_for() {
  local cpus by_memory
  cpus=$(nproc)
  by_memory=$(jobs_in_memory "$1")
  (( by_memory < cpus )) && cpus=$by_memory
  echo "$cpus"
}

# How many jobs of MB megabytes the available memory holds at once (at least one), whatever the
# processors: for jobs bounded by time, not by work. Sourced: jobs_in_memory MB
jobs_in_memory() {
  local avail_kb by_memory
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
  by_memory=$(( ${avail_kb:-0} / ($1 * 1024) ))
  (( by_memory < 1 )) && by_memory=1
  echo "$by_memory"
}
