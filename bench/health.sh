#!/usr/bin/env bash
# Requests per second of GET /api/health with keep-alive: the gateway (with and without its
# global middleware chain) against nginx serving a small static file, all in this run; nginx
# runs twice, with worker_processes auto and with as many workers as the gateway has loops
# (IO_THREADS, one per core unless set).
source "$(dirname "$0")/common.sh"
build_release
DUR=${DUR:-10s}; CONNS=${CONNS:-64}; THREADS=${THREADS:-4}
IO_THREADS=${IO_THREADS:-$(nproc)}

mkdir -p "$WORK/www" "$WORK/data"
printf '{"status":"ok"}\n' > "$WORK/www/health.json"
nginx_rps() {  # WORKERS: requests/s of nginx with that many workers, stopped afterwards
  NGINX_WORKERS=$1 start_nginx 18080 "$WORK/www"
  local pid=${PIDS[-1]}
  rps http://127.0.0.1:18080/health.json -t"$THREADS" -c"$CONNS" -d"$DUR"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
nginx_auto=$(nginx_rps auto)
nginx_same=$(nginx_rps "$IO_THREADS")

cat > "$WORK/config.yaml" <<CONF
mode: gateway-only
gateway: {enabled: true, port: 18081, max_upload_size: 10MB, io_threads: $IO_THREADS}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
CONF
"$BUILD/bench/health_server" "$WORK/config.yaml" 18081 18082 18083 2>/dev/null &
PIDS+=($!)
wait_port 18081; wait_port 18082; wait_port 18083

full_rps=$(rps http://127.0.0.1:18081/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
bare_rps=$(rps http://127.0.0.1:18082/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
hdrs_rps=$(rps http://127.0.0.1:18083/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
echo "wrk -t$THREADS -c$CONNS, gateway with $IO_THREADS loops"
echo "nginx static file, workers auto:   $nginx_auto req/s"
echo "nginx static file, $IO_THREADS workers:     $nginx_same req/s"
echo "gateway /api/health, chain:   $full_rps req/s  ratio to nginx auto $(ratio "$full_rps" "$nginx_auto"), to nginx $IO_THREADS workers $(ratio "$full_rps" "$nginx_same")"
echo "gateway /api/health, no chain: $bare_rps req/s  ratio to nginx auto $(ratio "$bare_rps" "$nginx_auto"), to nginx $IO_THREADS workers $(ratio "$bare_rps" "$nginx_same")"
echo "no chain, same headers:       $hdrs_rps req/s  ratio to nginx auto $(ratio "$hdrs_rps" "$nginx_auto")"
echo "chain cost: with/without = $(ratio "$full_rps" "$bare_rps"); with/same headers without = $(ratio "$full_rps" "$hdrs_rps")"
