#!/usr/bin/env bash
# Requests per second of the admin API with keep-alive against GET /api/health of the same
# gateway in this run: an administrator's statistics (six counts and an audit row per
# request), the audit log page of 100 rows, and refusals of callers without a session.
source "$(dirname "$0")/common.sh"
build_release
DUR=${DUR:-10s}; CONNS=${CONNS:-64}; THREADS=${THREADS:-2}
ADMIN=$(printf 'bench-admin' | sha256sum | cut -c1-64)
TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

mkdir -p "$WORK/data"
cat > "$WORK/config.yaml" <<CONF
mode: gateway-only
gateway: {enabled: true, port: 18091, max_upload_size: 10MB}
storage: {blob_threshold: 1048576, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
admin: {enabled: true, pubkeys: ["$ADMIN"]}
CONF
"$BUILD/quenlow" -config "$WORK/config.yaml" 2>/dev/null &
PIDS+=($!)
wait_port 18091
# A session as a login stores it: the token's SHA-256, valid for a day.
sqlite3 "$WORK/data/m.db" "INSERT INTO users (pubkey) VALUES ('$ADMIN');
  INSERT INTO sessions (token, pubkey, expires_at) VALUES ('$(printf '%s' "$TOKEN" | sha256sum | cut -c1-64)', '$ADMIN', datetime('now', '+1 day'));"
for i in $(seq 1 100); do curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" http://127.0.0.1:18091/api/admin/stats; done

base=http://127.0.0.1:18091/api
health=$(rps "$base/health" -t"$THREADS" -c"$CONNS" -d"$DUR")
stats=$(rps "$base/admin/stats" -t"$THREADS" -c"$CONNS" -d"$DUR" -H "Authorization: Bearer $TOKEN")
logs=$(rps "$base/admin/logs?limit=100" -t"$THREADS" -c"$CONNS" -d"$DUR" -H "Authorization: Bearer $TOKEN")
refused=$(rps "$base/admin/stats" -t"$THREADS" -c"$CONNS" -d"$DUR")
echo "gateway /api/health:              $health req/s"
echo "admin stats (administrator):      $stats req/s  ratio to health $(ratio "$stats" "$health")"
echo "admin logs, 100 rows:             $logs req/s  ratio to health $(ratio "$logs" "$health")"
echo "admin stats refused (no session): $refused req/s  ratio to health $(ratio "$refused" "$health")"
echo "audit rows written: $(sqlite3 "$WORK/data/m.db" 'SELECT COUNT(*) FROM admin_actions')"
