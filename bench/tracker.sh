#!/usr/bin/env bash
# Announces per second: the gateway's root tracker against opentracker (Debian's, built with a
# whitelist) on loopback, each holding a swarm of SWARM peers (100,000 unless set) from 2,000
# loopback addresses before the run. opentracker closes the connection after each answer, so
# every request here opens a new connection for both.
source "$(dirname "$0")/common.sh"
build_release
OT_PORT=${OT_PORT:-18180}; TR_PORT=${TR_PORT:-18181}
DUR=${DUR:-10s}; CONNS=${CONNS:-32}; THREADS=${THREADS:-2}
HASH=0123456789abcdef0123456789abcdef01234567
export INFO_HASH_ESCAPED=$(python3 -c "import sys,urllib.parse; print(urllib.parse.quote(bytes.fromhex('$HASH'), safe=''))")

mkdir -p "$WORK/ot" "$WORK/data"
echo "$HASH" > "$WORK/ot/whitelist.txt"
printf 'listen.tcp 127.0.0.1:%s\nlisten.udp 127.0.0.1:%s\naccess.whitelist %s\ntracker.rootdir %s\n' \
  "$OT_PORT" "$OT_PORT" "$WORK/ot/whitelist.txt" "$WORK/ot" > "$WORK/ot/opentracker.conf"
opentracker -f "$WORK/ot/opentracker.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_port $OT_PORT

cat > "$WORK/config.yaml" <<CONF
mode: unified
gateway: {enabled: true, port: $TR_PORT, max_upload_size: 10MB}
tracker: {enabled: true, announce_interval: 1800, min_interval: 900, default_numwant: 50, max_numwant: 200}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
CONF
"$BUILD/quenlow" -config "$WORK/config.yaml" >/dev/null 2>"$WORK/quenlow.log" &
PIDS+=($!)
wait_port $TR_PORT
# A stored file that carries the info hash makes the tracker accept it.
sqlite3 "$WORK/data/m.db" "INSERT INTO files (hash, original_name, size, chunk_count, storage_type, info_hash)
  VALUES ('$(printf '%064d' 0)', 'bench.bin', 1000, 1, 'torrent', '$HASH')"

SWARM=${SWARM:-100000}
echo "filling both swarms with $SWARM peers"
ot_filled=$(python3 "$ROOT/bench/tracker_fill.py" $OT_PORT "$HASH" "$SWARM")
gw_filled=$(python3 "$ROOT/bench/tracker_fill.py" $TR_PORT "$HASH" "$SWARM")
echo "accepted: opentracker $ot_filled, gateway $gw_filled"

ot=$(rps http://127.0.0.1:$OT_PORT -t"$THREADS" -c"$CONNS" -d"$DUR" -s "$ROOT/bench/announce.lua")
gw=$(rps http://127.0.0.1:$TR_PORT -t"$THREADS" -c"$CONNS" -d"$DUR" -s "$ROOT/bench/announce.lua")
echo "opentracker: $ot announces/s"
echo "gateway:     $gw announces/s  ratio $(ratio "$gw" "$ot")"
