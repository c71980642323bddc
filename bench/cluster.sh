#!/usr/bin/env bash
# Three gateway processes on the object store and PostgreSQL (and Redis when the cluster has
# one) behind nginx as a round-robin proxy, against one process on local storage, in one run:
#   - upload and download throughput of one file (SIZE_MB, default 256) through the proxy: the
#     cluster's first download (no process has a local copy yet) and one once every process has
#     read the file (each keeps a local copy of what it read);
#   - requests per second of 256 KiB WebSeed ranges at random offsets of that file, CONNS
#     clients (default 64) for DURATION (default 10s) with wrk;
#   - the resident memory of each gateway process at the end, and its peak;
#   - the object store's own GET rate of the same bytes with curl, against the download.
# Services come from scripts/test-cluster.sh. QUENLOW_BIN names a prebuilt binary; without it
# a Release build is made in build-bench-cluster with JOBS (default 4) compile jobs.
source "$(dirname "$0")/common.sh"
SIZE_MB=${SIZE_MB:-256}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
RANGE=262144
if [ -z "${QUENLOW_BIN:-}" ]; then
  BUILD="$ROOT/build-bench-cluster"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUENLOW_TESTS=OFF -DQUENLOW_ONLY= >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-4}" --target quenlow >/dev/null
  QUENLOW_BIN=$BUILD/quenlow
fi
for tool in nginx wrk psql sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap.sh --test)"; exit 1; }
done
ENV_FILE=$WORK/cluster.env
"$ROOT/scripts/test-cluster.sh" up "$ENV_FILE" >/dev/null
trap '"$ROOT/scripts/test-cluster.sh" down "$ENV_FILE"; cleanup' EXIT
[ -f "$ENV_FILE" ] || { echo "the cluster did not start (scripts/bootstrap.sh --test)"; exit 1; }
set -a; . "$ENV_FILE"; set +a
chmod 755 "$WORK"  # nginx workers run unprivileged

TOKEN=bench-session-token
OWNER=$(printf 'd%.0s' $(seq 64))
TOKEN_HASH=$(printf %s "$TOKEN" | sha256sum | cut -c1-64)
UA='Mozilla/5.0 (X11; Linux x86_64) quenlow-bench'
head -c $((SIZE_MB << 20)) /dev/urandom > "$WORK/file.bin"
HASH=$(sha256sum "$WORK/file.bin" | cut -c1-64)

GATEWAYS=()
LOCAL_PORT=28801
PROXY_PORT=28810
CLUSTER_PORTS=(28811 28812 28813)

# start_gateway NAME PORT GATEWAY_EXTRA STORAGE_LINES [TOP_LEVEL_LINES]
start_gateway() {
  local name=$1 port=$2 dir=$WORK/$1
  mkdir -p "$dir/tmp"
  cat > "$dir/config.yaml" <<YAML
mode: gateway-only
gateway: {enabled: true, port: $port, max_upload_size: $((SIZE_MB * 2))MB$3}
dht: {enabled: false}
nostr: {relays: ["ws://127.0.0.1:1"]}
rate_limiting:
  upload: {requests_per_second: 100000, burst_size: 100000}
  download: {requests_per_second: 1000000, burst_size: 1000000}
storage:
  blob_threshold: 1048576
  chunk_size: 2097152
  metadata_db: $dir/meta.db
  blob_storage: $dir/blobs
  chunk_storage: $dir/chunks
$4
${5:-}
YAML
  (cd "$dir" && TMPDIR="$dir/tmp" exec "$QUENLOW_BIN" -config "$dir/config.yaml" 2>"$dir/log") &
  PIDS+=($!)
  GATEWAYS+=("$name:$!")
  wait_port "$port" || { tail -5 "$dir/log"; exit 1; }
}

# The proxy: round robin over the cluster, request and answer bodies streamed through.
start_proxy() {
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
  local servers=""
  for p in "${CLUSTER_PORTS[@]}"; do servers+="server 127.0.0.1:$p; "; done
  cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp; proxy_temp_path $WORK/nginx/tmp; fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp; scgi_temp_path $WORK/nginx/tmp;
  upstream quenlow { $servers keepalive 128; }
  server {
    listen 127.0.0.1:$PROXY_PORT;
    client_max_body_size 0;
    location / {
      proxy_pass http://quenlow;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_request_buffering off;
      proxy_buffering off;
      # Unbuffered answers pass through one buffer of this size: a WebSeed range or a
      # download chunk crosses in one read instead of many 4 KiB ones.
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 512k;
    }
  }
}
CONF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
  PIDS+=($!)
  wait_port "$PROXY_PORT"
}

start_gateway local $LOCAL_PORT "" ""
sqlite3 "$WORK/local/meta.db" "INSERT INTO sessions (token, pubkey, expires_at) VALUES ('$TOKEN_HASH', '$OWNER', datetime('now', '+1 day'))"
S3_LINES="  backend: s3
  s3: {endpoint: $S3_ENDPOINT, region: $S3_REGION, bucket: $S3_BUCKET, access_key: $S3_ACCESS_KEY, secret_key: $S3_SECRET_KEY, prefix: bench-$$/}
  metadata: postgres
  postgres: {url: '$DATABASE_URL'}"
REDIS_LINES=""
[ -n "${REDIS_URL:-}" ] && REDIS_LINES="cluster: {redis_url: '$REDIS_URL'}"
for i in 0 1 2; do
  start_gateway "s3-$i" "${CLUSTER_PORTS[$i]}" \
    ", public_url: 'http://127.0.0.1:$PROXY_PORT', trusted_proxies: [127.0.0.1/32]" "$S3_LINES" "$REDIS_LINES"
done
psql "$DATABASE_URL" -qc "INSERT INTO sessions (token, pubkey, expires_at) VALUES ('$TOKEN_HASH', '$OWNER', now() + interval '1 day')"
start_proxy

# seconds CMD...: wall time of the command.
seconds() { local t0; t0=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }'; }
rate() { awk -v s="$1" -v mb="$SIZE_MB" 'BEGIN { printf "%.0f", mb / s }'; }
# measure URL: WebSeed range requests per second.
measure() {
  FILE_SIZE=$((SIZE_MB << 20)) RANGE_SIZE=$RANGE wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -s "$ROOT/bench/webseed.lua" "$1" |
    awk '/Requests\/sec/ {r=$2} /error replies/ {e=$3} END { printf "%.0f %s\n", r, e }'
}

for g in local proxy; do
  port=$([ $g = local ] && echo $LOCAL_PORT || echo $PROXY_PORT)
  base=http://127.0.0.1:$port
  up=$(seconds curl -sf -H 'Expect:' -H "Authorization: Bearer $TOKEN" -F "file=@$WORK/file.bin" "$base/api/upload")
  down=$(seconds curl -sf -A "$UA" -o "$WORK/$g.out" "$base/api/download/$HASH")
  cmp -s "$WORK/file.bin" "$WORK/$g.out" || { echo "$g: downloaded copy differs"; exit 1; }
  # Round robin: three more downloads reach every process once, the next one finds copies.
  for _ in 1 2 3; do curl -sf -A "$UA" -o /dev/null "$base/api/download/$HASH"; done
  warm=$(seconds curl -sf -A "$UA" -o "$WORK/$g.out" "$base/api/download/$HASH")
  cmp -s "$WORK/file.bin" "$WORK/$g.out" || { echo "$g: downloaded copy differs"; exit 1; }
  rm -f "$WORK/$g.out"
  eval "${g}_warm=$(rate "$warm")"
  read -r rps bad < <(measure "$base/api/webseed/$HASH/file.bin")
  [ "${bad:-0}" = 0 ] || { echo "$g: $bad WebSeed error replies"; exit 1; }
  eval "${g}_up=$(rate "$up") ${g}_down=$(rate "$down") ${g}_rps=$rps"
done

sig=(--aws-sigv4 "aws:amz:$S3_REGION:s3" -u "$S3_ACCESS_KEY:$S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
curl -sf "${sig[@]}" -T "$WORK/file.bin" "$S3_ENDPOINT/$S3_BUCKET/bench-direct-$$" >/dev/null
direct=$(rate "$(seconds curl -sf "${sig[@]}" -o "$WORK/direct.out" "$S3_ENDPOINT/$S3_BUCKET/bench-direct-$$")")
curl -sf "${sig[@]}" -X DELETE "$S3_ENDPOINT/$S3_BUCKET/bench-direct-$$" >/dev/null || true

echo "file: $SIZE_MB MiB; three processes on s3+postgres${REDIS_LINES:++redis} behind nginx against one on local storage"
echo "upload   MiB/s: local $local_up, cluster $proxy_up, ratio $(ratio "$proxy_up" "$local_up")"
echo "download MiB/s: local $local_down, cluster $proxy_down, ratio $(ratio "$proxy_down" "$local_down") (no local copies yet)"
echo "download MiB/s: local $local_warm, cluster $proxy_warm, ratio $(ratio "$proxy_warm" "$local_warm") (each process has read the file)"
echo "WebSeed 256 KiB ranges, $CONNS clients, requests/s: local $local_rps, cluster $proxy_rps, ratio $(ratio "$proxy_rps" "$local_rps")"
echo "object store GET with curl MiB/s: $direct; cluster download / direct GET: $(ratio "$proxy_down" "$direct")"
for g in "${GATEWAYS[@]}"; do
  awk -v n="${g%%:*}" '/^VmRSS/ {r=$2} /^VmHWM/ {h=$2} END { printf "RSS %s: %d MiB now, %d MiB at most\n", n, r / 1024, h / 1024 }' "/proc/${g#*:}/status"
done
