#!/usr/bin/env bash
# Download throughput of GET /api/download/{hash} against nginx serving the same bytes from
# one file, for a blob and a chunked file of 256 MiB and 1 GiB, with the gateway's peak RSS
# while serving (a fresh process per measurement, so upload memory does not count).
source "$(dirname "$0")/files_common.sh"
build_gateway
mkdir -p "$WORK/tmp"
make_file "$WORK/www/f256" $((256 << 20))
make_file "$WORK/www/f1024" $((1024 << 20))
start_nginx "$NGINX_PORT" "$WORK/www"

printf '%-8s %-7s %10s %10s %7s %12s\n' kind size "gw MB/s" "nginx MB/s" ratio "peak RSS MB"
for kind in blob torrent; do
  rm -rf "$WORK/data"
  if [ "$kind" = blob ]; then write_config 4294967296; else write_config 1048576; fi
  start_gateway
  create_session
  declare -A HASH
  for f in f256 f1024; do HASH[$f]=$(upload "$WORK/www/$f" | cut -d' ' -f2); done
  stop_gateway
  for f in f256 f1024; do
    start_gateway
    gw=$(best_speed "http://127.0.0.1:$GW_PORT/api/download/${HASH[$f]}")
    rss=$(peak_rss_kb)
    stop_gateway
    ng=$(best_speed "http://127.0.0.1:$NGINX_PORT/$f")
    printf '%-8s %-7s %10s %10s %7s %12s\n' "$kind" "${f#f}MiB" "$gw" "$ng" "$(ratio "$gw" "$ng")" \
      "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')"
  done
done
