#!/usr/bin/env bash
# How many jobs the machine holds at once: its processors, and no more than its available
# memory allows at MB megabytes a job (at least one). Sourced: jobs_for MB
jobs_for() {
  local per_job_kb=$(( $1 * 1024 )) cpus avail_kb by_memory
  cpus=$(nproc)
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
  by_memory=$(( ${avail_kb:-0} / per_job_kb ))
  (( by_memory < cpus )) && cpus=$by_memory
  (( cpus < 1 )) && cpus=1
  echo "$cpus"
}
