#!/usr/bin/env bash
# Requests per second of GET /api/health with keep-alive: the gateway (with and without its
# global middleware chain) against nginx serving a small static file, all in this run.
source "$(dirname "$0")/common.sh"
build_release
DUR=${DUR:-10s}; CONNS=${CONNS:-64}; THREADS=${THREADS:-2}

mkdir -p "$WORK/www" "$WORK/data"
printf '{"status":"ok"}\n' > "$WORK/www/health.json"
start_nginx 18080 "$WORK/www"

cat > "$WORK/config.yaml" <<CONF
mode: gateway-only
gateway: {enabled: true, port: 18081, max_upload_size: 10MB}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
CONF
"$BUILD/bench/health_server" "$WORK/config.yaml" 18081 18082 18083 2>/dev/null &
PIDS+=($!)
wait_port 18081; wait_port 18082; wait_port 18083

nginx_rps=$(rps http://127.0.0.1:18080/health.json -t"$THREADS" -c"$CONNS" -d"$DUR")
full_rps=$(rps http://127.0.0.1:18081/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
bare_rps=$(rps http://127.0.0.1:18082/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
hdrs_rps=$(rps http://127.0.0.1:18083/api/health -t"$THREADS" -c"$CONNS" -d"$DUR")
echo "nginx static file:            $nginx_rps req/s"
echo "gateway /api/health, chain:   $full_rps req/s  ratio to nginx $(ratio "$full_rps" "$nginx_rps")"
echo "gateway /api/health, no chain: $bare_rps req/s  ratio to nginx $(ratio "$bare_rps" "$nginx_rps")"
echo "no chain, same headers:       $hdrs_rps req/s  ratio to nginx $(ratio "$hdrs_rps" "$nginx_rps")"
echo "chain cost: with/without = $(ratio "$full_rps" "$bare_rps"); with/same headers without = $(ratio "$full_rps" "$hdrs_rps")"
