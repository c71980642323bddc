#!/usr/bin/env bash
# GET through the Blossom port of a 16 KiB blob, a 10 MiB blob and of a 100 MiB chunked file (streamed from
# the chunk files by the proxy) against nginx serving the same bytes: requests per second and
# MB/s with their ratios, then the process's RSS while 100 clients fetch the chunked file.
source "$(dirname "$0")/files_common.sh"
BL_PORT=${BL_PORT:-18092}
CONNS=${CONNS:-16}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
build_gateway
mkdir -p "$WORK/tmp"
make_file "$WORK/www/blob16k" $((16 << 10))
make_file "$WORK/www/blob10" $((10 << 20))
make_file "$WORK/www/chunked100" $((100 << 20))
start_nginx "$NGINX_PORT" "$WORK/www"

write_config 1048576 "" 1000 \
  "{enabled: true, port: $BL_PORT, max_blob_size: 200MB, require_auth: false, rate_limit: {requests_per_minute: 600000000, burst_size: 10000000}}"
start_gateway
wait_port "$BL_PORT"
create_session
put_blob() { curl -sS -X PUT --data-binary "@$1" "http://127.0.0.1:$BL_PORT/upload" | sed -n 's/.*"sha256":"\([0-9a-f]*\)".*/\1/p'; }
SMALL=$(put_blob "$WORK/www/blob16k")
BLOB=$(put_blob "$WORK/www/blob10")
CHUNKED=$(upload "$WORK/www/chunked100" | cut -d' ' -f2)
[ -n "$SMALL" ] && [ -n "$BLOB" ] && [ -n "$CHUNKED" ] || { echo "uploads failed" >&2; tail -n 20 "$WORK/gateway.log" >&2; exit 1; }
for pair in "$SMALL blob16k" "$BLOB blob10" "$CHUNKED chunked100"; do
  set -- $pair
  cmp <(curl -s "http://127.0.0.1:$BL_PORT/$1") "$WORK/www/$2" || { echo "$2: bytes differ" >&2; exit 1; }
done

measure() {  # URL [CONNS]: "requests/s MB/s"
  wrk -t"$THREADS" -c"${2:-$CONNS}" -d"$DURATION" "$1" |
    awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2}
         END { if (t ~ /GB/) m = t * 1024; else if (t ~ /MB/) m = t + 0; else if (t ~ /KB/) m = t / 1024; else m = t / 1048576;
               printf "%s %.0f\n", r, m }'
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$GW_PID/status"; }

printf '%-12s %12s %8s %12s %8s %8s %8s\n' file "blossom r/s" "MB/s" "nginx r/s" "MB/s" "r ratio" "MB ratio"
for pair in "$SMALL blob16k" "$BLOB blob10" "$CHUNKED chunked100"; do
  set -- $pair
  read -r bl_rps bl_mb < <(measure "http://127.0.0.1:$BL_PORT/$1")
  read -r ng_rps ng_mb < <(measure "http://127.0.0.1:$NGINX_PORT/$2")
  printf '%-12s %12s %8s %12s %8s %8s %8s\n' "$2" "$bl_rps" "$bl_mb" "$ng_rps" "$ng_mb" \
    "$(ratio "$bl_rps" "$ng_rps")" "$(ratio "$bl_mb" "$ng_mb")"
done

# Memory while 100 clients stream the chunked file: sampled every half second.
before=$(rss_kb)
wrk -t"$THREADS" -c100 -d"$DURATION" "http://127.0.0.1:$BL_PORT/$CHUNKED" >"$WORK/wrk100.txt" &
WRK=$!
peak=$before
while kill -0 "$WRK" 2>/dev/null; do
  now=$(rss_kb)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.5
done
wait "$WRK" || true
after=$(rss_kb)
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "100 clients on the chunked file: $(awk '/Requests\/sec/ {print $2}' "$WORK/wrk100.txt") requests/s," \
  "$(awk '/Transfer\/sec/ {print $2}' "$WORK/wrk100.txt")/s"
echo "RSS MB: before $(mb "$before"), peak $(mb "$peak"), after $(mb "$after")"
