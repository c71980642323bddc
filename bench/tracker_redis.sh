#!/usr/bin/env bash
# Announces per second of the gateway's root tracker with its swarms in the process against the
# same gateway with cluster.redis_url set (a redis-server of this run's own on loopback), each
# holding a swarm of SWARM peers (20,000 unless set) before the run. The ratio is what sharing
# the swarms between processes costs one process.
source "$(dirname "$0")/common.sh"
build_release
DUR=${DUR:-10s}; CONNS=${CONNS:-32}; THREADS=${THREADS:-2}; SWARM=${SWARM:-20000}
HASH=0123456789abcdef0123456789abcdef01234567
export INFO_HASH_ESCAPED=$(python3 -c "import sys,urllib.parse; print(urllib.parse.quote(bytes.fromhex('$HASH'), safe=''))")

redis-server --port 18190 --bind 127.0.0.1 --save '' --appendonly no >/dev/null 2>&1 &
PIDS+=($!)
wait_port 18190

# run PORT EXTRA_YAML: announces per second of a gateway on PORT after filling its swarm.
run() {
  local port=$1 extra=$2 dir="$WORK/gw$1"
  mkdir -p "$dir"
  cat > "$dir/config.yaml" <<CONF
mode: unified
gateway: {enabled: true, port: $port, max_upload_size: 10MB}
tracker: {enabled: true, announce_interval: 1800, min_interval: 900, default_numwant: 50, max_numwant: 200}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $dir/m.db, blob_storage: $dir/b, chunk_storage: $dir/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
$extra
CONF
  "$BUILD/quenlow" -config "$dir/config.yaml" >/dev/null 2>"$dir/quenlow.log" &
  PIDS+=($!)
  wait_port "$port"
  sqlite3 "$dir/m.db" "INSERT INTO files (hash, original_name, size, chunk_count, storage_type, info_hash)
    VALUES ('$(printf '%064d' 0)', 'bench.bin', 1000, 1, 'torrent', '$HASH')"
  echo "filled on $port: $(python3 "$ROOT/bench/tracker_fill.py" "$port" "$HASH" "$SWARM")" >&2
  rps "http://127.0.0.1:$port" -t"$THREADS" -c"$CONNS" -d"$DUR" -s "$ROOT/bench/announce.lua"
}

local_rps=$(run 18191 "")
redis_rps=$(run 18192 "cluster: {redis_url: redis://127.0.0.1:18190}")
echo "in process: $local_rps announces/s"
echo "in Redis:   $redis_rps announces/s  ratio $(ratio "$redis_rps" "$local_rps")"
