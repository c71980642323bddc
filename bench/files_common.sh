# Shared by the download and upload benchmarks: a gateway on a temporary config, a session
# for uploads, and the gateway's peak memory.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="${QUENLOW_BENCH_BUILD:-$BUILD}"
GW_PORT=${GW_PORT:-18091}
NGINX_PORT=${NGINX_PORT:-18090}
TOKEN=$(openssl rand -hex 32)
PUBKEY=$(openssl rand -hex 32)
GW_PID=
# The gateway screens crawler user agents (curl's among them) on downloads.
UA='Mozilla/5.0 (X11; Linux x86_64) quenlow-bench'
# nginx workers run unprivileged and must reach the files.
chmod 755 "$WORK"

build_gateway() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUENLOW_TESTS=OFF -DQUENLOW_ONLY= >/dev/null
  nice -n 10 cmake --build "$BUILD" -j"${BUILD_JOBS:-3}" --target quenlow >/dev/null
}

# write_config BLOB_THRESHOLD [GATEWAY_EXTRA] [DOWNLOAD_RATE] [BLOSSOM] [STREAM_RATE]: a
# gateway-only config over $WORK/data; GATEWAY_EXTRA is more of the gateway mapping
# (", limits: {...}"). BLOSSOM, when given, is the blossom_server mapping, and the mode is then
# unified with the proxy on. STREAM_RATE, when given, is the /api/stream rate and burst.
write_config() {
  mkdir -p "$WORK/data"
  local rate=${3:-1000} mode=gateway-only blossom="{enabled: false}" proxy="" stream=""
  if [ -n "${5:-}" ]; then stream=$'\n'"  stream: {requests_per_second: $5, burst_size: $5}"; fi
  if [ -n "${4:-}" ]; then mode=unified blossom=$4 proxy=$'\nproxy: {enabled: true}\ntracker: {enabled: false}'; fi
  cat > "$WORK/config.yaml" <<CONF
mode: $mode
gateway: {enabled: true, port: $GW_PORT, max_upload_size: 4GB${2:-}}
blossom_server: $blossom
dht: {enabled: false}$proxy
storage: {blob_threshold: $1, chunk_size: 2097152, metadata_db: $WORK/data/m.db, blob_storage: $WORK/data/b, chunk_storage: $WORK/data/c}
nostr: {relays: ["ws://127.0.0.1:1"]}
rate_limiting:
  upload: {requests_per_second: 1000, burst_size: 1000}
  download: {requests_per_second: $rate, burst_size: $rate}$stream
CONF
}

start_gateway() {
  TMPDIR="$WORK/tmp" "$BUILD/quenlow" -config "$WORK/config.yaml" >>"$WORK/gateway.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  wait_port "$GW_PORT"
}

stop_gateway() {
  kill "$GW_PID" 2>/dev/null || true
  wait "$GW_PID" 2>/dev/null || true
  GW_PID=
}

# The bearer token's SHA-256 is what the sessions table keeps.
create_session() {
  local hashed
  hashed=$(printf %s "$TOKEN" | sha256sum | cut -d' ' -f1)
  sqlite3 "$WORK/data/m.db" "INSERT INTO sessions (token, pubkey, created_at, expires_at) VALUES \
    ('$hashed', '$PUBKEY', datetime('now'), datetime('now', '+1 day'))"
}

# upload FILE: prints "seconds file_hash".
upload() {
  local out
  out=$(curl -sS -A "$UA" -H 'Expect:' -H "Authorization: Bearer $TOKEN" -F "file=@$1" \
    -w '\n%{time_total}' "http://127.0.0.1:$GW_PORT/api/upload")
  local hash secs
  hash=$(printf '%s' "$out" | head -n1 | sed -n 's/.*"file_hash":"\([0-9a-f]*\)".*/\1/p')
  secs=$(printf '%s' "$out" | tail -n1)
  [ -n "$hash" ] || { echo "upload failed: $out" >&2; tail -n 20 "$WORK/gateway.log" >&2; return 1; }
  echo "$secs $hash"
}

peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$GW_PID/status"; }

# best_speed URL: the best of three downloads, in MB/s.
best_speed() {
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -sS -A "$UA" -o /dev/null -w '%{speed_download}' "$1")
    best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (a > b ? a : b) }')
  done
  awk -v b="$best" 'BEGIN { printf "%.0f", b / 1048576 }'
}

make_file() { mkdir -p "$(dirname "$1")"; chmod 755 "$(dirname "$1")"; head -c "$2" /dev/urandom > "$1"; chmod 644 "$1"; }
