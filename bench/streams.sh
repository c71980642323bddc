#!/usr/bin/env bash
# Many slow streams of one 100 MiB video through /api/stream, each client reading at 2 MB/s:
# the gateway's threads and resident memory with 1, 50 and 200 streams at once (sampled in the
# middle of each run). Threads should not grow with the streams, memory hardly.
source "$(dirname "$0")/files_common.sh"
SIZE=$((100 << 20))
RATE=${RATE:-2000000}
SECONDS_EACH=${SECONDS_EACH:-20}
build_gateway
mkdir -p "$WORK/tmp" "$WORK/data"
make_file "$WORK/video.mp4" "$SIZE"

write_config 1048576 "" 1000 "" 100000
start_gateway
create_session
HASH=$(upload "$WORK/video.mp4" | cut -d' ' -f2)
curl -s -A "$UA" -o /dev/null "http://127.0.0.1:$GW_PORT/api/stream/$HASH"

sample() { awk '/^Threads/ {t=$2} /^VmRSS/ {r=$2} END { printf "%s %.1f\n", t, r / 1024 }' "/proc/$GW_PID/status"; }
read -r idle_threads idle_rss < <(sample)
printf '%-8s %8s %8s %8s %10s\n' streams ok threads "RSS MB" "MB/s"
printf '%-8s %8s %8s %8s %10s\n' 0 - "$idle_threads" "$idle_rss" -
for n in 1 50 200; do
  python3 "$ROOT/bench/stream_clients.py" 127.0.0.1 "$GW_PORT" "$n" "/api/stream/$HASH" "$RATE" "$SECONDS_EACH" \
    > "$WORK/clients.out" &
  client=$!
  sleep $((SECONDS_EACH / 2))
  read -r threads rss < <(sample)
  wait "$client"
  read -r _ _ _ ok _ _ _ mbs < "$WORK/clients.out"
  printf '%-8s %8s %8s %8s %10s\n' "$n" "$ok" "$threads" "$rss" "$mbs"
done
