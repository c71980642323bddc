#!/usr/bin/env bash
# Range GETs of 256 KiB at random offsets of a 1 GiB chunked file through /api/stream against
# nginx serving the same bytes from one file: requests per second and MB/s, and their ratios.
source "$(dirname "$0")/files_common.sh"
SIZE=${SIZE:-$((1024 << 20))}
RANGE=262144
CONNS=${CONNS:-32}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
build_gateway
mkdir -p "$WORK/tmp" "$WORK/data"
make_file "$WORK/www/f.bin" "$SIZE"
chmod 755 "$WORK" "$WORK/www"  # nginx workers do not run as root
start_nginx "$NGINX_PORT" "$WORK/www"

write_config 1048576 "" 1000 "" 10000000
start_gateway
create_session
HASH=$(upload "$WORK/www/f.bin" | cut -d' ' -f2)
# Both must answer the same bytes for one range before anything is measured.
cmp <(curl -s -A "$UA" -H 'Range: bytes=3000000-3262143' "http://127.0.0.1:$GW_PORT/api/stream/$HASH") \
    <(curl -s -H 'Range: bytes=3000000-3262143' "http://127.0.0.1:$NGINX_PORT/f.bin") || { echo "range bytes differ" >&2; exit 1; }

measure() {  # URL: "requests/s MB/s errors"
  FILE_SIZE=$SIZE RANGE_SIZE=$RANGE wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -H "User-Agent: $UA" \
    -s "$ROOT/bench/webseed.lua" "$1" |
    awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} /error replies/ {e=$3}
         END { if (t ~ /GB/) m = t * 1024; else if (t ~ /MB/) m = t + 0; else if (t ~ /KB/) m = t / 1024; else m = t / 1048576;
               printf "%s %.0f %s\n", r, m, e }'
}
read -r gw_rps gw_mb gw_bad < <(measure "http://127.0.0.1:$GW_PORT/api/stream/$HASH")
read -r ng_rps ng_mb ng_bad < <(measure "http://127.0.0.1:$NGINX_PORT/f.bin")
printf '%-8s %12s %8s %10s\n' server "requests/s" "MB/s" "errors"
printf '%-8s %12s %8s %10s\n' stream "$gw_rps" "$gw_mb" "$gw_bad" nginx "$ng_rps" "$ng_mb" "$ng_bad"
printf 'ratio    %12s %8s\n' "$(ratio "$gw_rps" "$ng_rps")" "$(ratio "$gw_mb" "$ng_mb")"
