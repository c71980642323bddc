#!/usr/bin/env bash
# Every throughput ratio of the gateway against its reference servers in one run, each from
# its own benchmark: GET /api/health against nginx (worker_processes auto and as many workers
# as the gateway has loops), WebSeed 256 KiB ranges, 16 KiB Blossom GETs and a 1 GiB download
# against nginx, announces into 20,000- and 100,000-peer swarms against opentracker, and the
# memory per idle signalling peer with the health answer's latency while they are held. The
# machine's load is printed before and after each: on a shared machine the ratios move with it.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
load() { echo "  load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
run() {  # TITLE FILTER SCRIPT [ENV...]: the script's lines that match FILTER
  local title=$1 filter=$2 script=$3; shift 3
  echo "== $title"
  load
  env "$@" bash "$HERE/$script" 2>&1 | grep -E "$filter" | sed 's/^/  /'
  load
}
run "GET /api/health" "ratio|nginx|wrk" health.sh
run "WebSeed 256 KiB ranges" "server|webseed|nginx|ratio" webseed.sh
run "Blossom GETs" "file|blob16k|ratio" blossom.sh
run "downloads" "kind|1024MiB" download.sh
run "announces, 20,000-peer swarm" "opentracker|gateway|accepted" tracker.sh SWARM=20000
run "announces, 100,000-peer swarm" "opentracker|gateway|accepted" tracker.sh SWARM=100000
run "idle signalling peers" "KiB/peer|memory per idle" signal.sh
