#!/usr/bin/env bash
# KRPC queries answered per second on loopback: the gateway's DHT node (dht-only mode) against
# the npm bittorrent-dht node of tests/e2e, under the same load of ping, find_node and
# get_peers queries from krpc_load.
source "$(dirname "$0")/common.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUENLOW_TESTS=OFF -DQUENLOW_BENCH=ON -DQUENLOW_ONLY= >/dev/null
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target quenlow krpc_load >/dev/null
SECS=${SECS:-10}; THREADS=${THREADS:-4}; WINDOW=${WINDOW:-32}
(cd "$ROOT/tests/e2e" && [ -d node_modules/bittorrent-dht ] || npm ci --ignore-scripts --no-audit --no-fund >/dev/null)

node "$ROOT/tests/e2e/dht/peer.mjs" serve > "$WORK/node.port" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/node.port" ] && break; sleep 0.05; done
NODE_PORT=$(head -1 "$WORK/node.port")

printf 'mode: dht-only\ndht: {enabled: true, port: 18190}\n' > "$WORK/config.yaml"
"$BUILD/quenlow" -config "$WORK/config.yaml" >/dev/null 2>"$WORK/quenlow.log" &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "DHT node started" "$WORK/quenlow.log" && break; sleep 0.05; done

nd=$("$BUILD/bench/krpc_load" "$NODE_PORT" "$SECS" "$THREADS" "$WINDOW")
gw=$("$BUILD/bench/krpc_load" 18190 "$SECS" "$THREADS" "$WINDOW")
echo "bittorrent-dht: $nd queries/s"
echo "gateway:        $gw queries/s  ratio $(ratio "$gw" "$nd")"
