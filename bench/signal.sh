#!/usr/bin/env bash
# The gateway's WebTorrent signalling tracker (/tracker) against the npm bittorrent-tracker
# server on loopback, both driven by bench/signal_load.mjs in the WebTorrent wire format:
#   idle: PEERS (10,000) idle sockets across SWARMS (1,000) swarms: RSS growth per peer and
#         threads of the tracker process, before and after;
#   relay: offers delivered per second between PAIRS (1,000) pairs of sockets.
source "$(dirname "$0")/common.sh"
build_release
SIG_PORT=${SIG_PORT:-18191}; SIG_REF_PORT=${SIG_REF_PORT:-18192}
PEERS=${PEERS:-10000}; SWARMS=${SWARMS:-1000}; PAIRS=${PAIRS:-1000}; SECS=${SECS:-5}
E2E="$ROOT/tests/e2e"
[ -d "$E2E/node_modules/ws" ] || (cd "$E2E" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)

mkdir -p "$WORK/data"
cat > "$WORK/config.yaml" <<CONF
mode: unified
gateway: {enabled: true, port: $SIG_PORT, max_upload_size: 10MB, limits: {max_connections_per_ip: 30000}}
# Every peer of the load comes from 127.0.0.1: the per-address bound must hold them all.
tracker: {enabled: true, websocket: {max_swarms_per_ip: 50000}}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
CONF

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }

# health_ms URL: the slowest of five GETs of URL, in milliseconds.
health_ms() {
  for _ in 1 2 3 4 5; do curl -s -o /dev/null -m 5 -w '%{time_total}\n' "$1" || echo 5; done |
    sort -n | tail -1 | awk '{ printf "%.1f", $1 * 1000 }'
}

# idle NAME PID URL [HEALTH_URL]: prints "NAME: <KiB per peer> KiB/peer, threads <before> ->
# <after>", and with HEALTH_URL the slowest health answer while the peers are held.
idle() {
  local name=$1 pid=$2 url=$3 health=${4:-}
  local rss0 th0; rss0=$(rss_kib "$pid"); th0=$(threads "$pid")
  mkfifo "$WORK/hold.$name"
  node "$ROOT/bench/signal_load.mjs" idle "$url" "$PEERS" "$SWARMS" < "$WORK/hold.$name" > "$WORK/idle.$name" &
  local load=$!
  exec 7>"$WORK/hold.$name"
  for _ in $(seq 1 1200); do grep -q ready "$WORK/idle.$name" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  local rss1 th1; rss1=$(rss_kib "$pid"); th1=$(threads "$pid")
  local held_health=""
  [ -n "$health" ] && held_health=", health while held: slowest of 5 $(health_ms "$health") ms (aim <= 100)"
  exec 7>&-
  wait "$load" || true
  awk -v n="$name" -v a="$rss0" -v b="$rss1" -v p="$PEERS" -v t0="$th0" -v t1="$th1" \
    -v extra="$held_health" \
    'BEGIN { printf "%s: %.2f KiB/peer (RSS %d -> %d KiB), threads %d -> %d%s\n", n, (b - a) / p, a, b, t0, t1, extra }'
}

"$BUILD/quenlow" -config "$WORK/config.yaml" >/dev/null 2>"$WORK/quenlow.log" &
GW=$!; PIDS+=($GW)
wait_port $SIG_PORT
node "$ROOT/bench/signal_ref.mjs" $SIG_REF_PORT >/dev/null 2>"$WORK/ref.log" &
REF=$!; PIDS+=($REF)
wait_port $SIG_REF_PORT

gw_idle=$(idle gateway "$GW" ws://127.0.0.1:$SIG_PORT/tracker http://127.0.0.1:$SIG_PORT/api/health)
ref_idle=$(idle reference "$REF" ws://127.0.0.1:$SIG_REF_PORT)
echo "$gw_idle"
echo "$ref_idle"
gw_kib=$(sed 's/.*: \([0-9.]*\) KiB.*/\1/' <<<"$gw_idle"); ref_kib=$(sed 's/.*: \([0-9.]*\) KiB.*/\1/' <<<"$ref_idle")
echo "memory per idle peer: gateway/reference $(ratio "$gw_kib" "$ref_kib"); gateway $gw_kib KiB against the aim of 8 KiB"

ref_rate=$(node "$ROOT/bench/signal_load.mjs" relay ws://127.0.0.1:$SIG_REF_PORT "$PAIRS" "$SECS")
gw_rate=$(node "$ROOT/bench/signal_load.mjs" relay ws://127.0.0.1:$SIG_PORT/tracker "$PAIRS" "$SECS")
echo "reference: $ref_rate offers/s"
echo "gateway:   $gw_rate offers/s  ratio $(ratio "$gw_rate" "$ref_rate")"
