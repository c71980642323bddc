#!/usr/bin/env bash
# Upload and download throughput of one file through a gateway on the object store and
# PostgreSQL against a gateway on local storage, and the object store's own GET rate with curl,
# in one run. Services come from scripts/test-cluster.sh. SIZE_MB (default 1024) sets the file;
# QUENLOW_BIN a prebuilt binary (default: a Release build in build-bench).
source "$(dirname "$0")/common.sh"
SIZE_MB=${SIZE_MB:-1024}
if [ -z "${QUENLOW_BIN:-}" ]; then build_release; QUENLOW_BIN=$BUILD/quenlow; fi
ENV_FILE=$WORK/cluster.env
"$ROOT/scripts/test-cluster.sh" up "$ENV_FILE" >/dev/null
trap '"$ROOT/scripts/test-cluster.sh" down "$ENV_FILE"; cleanup' EXIT
[ -f "$ENV_FILE" ] || { echo "the cluster did not start (scripts/bootstrap.sh --test)"; exit 1; }
set -a; . "$ENV_FILE"; set +a

TOKEN=bench-session-token
OWNER=$(printf 'd%.0s' $(seq 64))
TOKEN_HASH=$(printf %s "$TOKEN" | sha256sum | cut -c1-64)
head -c $((SIZE_MB << 20)) /dev/urandom > "$WORK/file.bin"

# start_gateway NAME PORT STORAGE_LINES
start_gateway() {
  local name=$1 port=$2 dir=$WORK/$1
  mkdir -p "$dir"
  cat > "$dir/config.yaml" <<YAML
mode: gateway-only
gateway: {enabled: true, port: $port, max_upload_size: $((SIZE_MB * 2))MB}
storage:
  blob_threshold: 1048576
  chunk_size: 2097152
  metadata_db: $dir/meta.db
  blob_storage: $dir/blobs
  chunk_storage: $dir/chunks
$3
YAML
  (cd "$dir" && exec "$QUENLOW_BIN" -config "$dir/config.yaml" 2>"$dir/log") &
  PIDS+=($!)
  wait_port "$port"
}

start_gateway local 28801 ""
sqlite3 "$WORK/local/meta.db" "INSERT INTO sessions (token, pubkey, expires_at) VALUES ('$TOKEN_HASH', '$OWNER', datetime('now', '+1 day'))"
start_gateway s3 28802 "  backend: s3
  s3: {endpoint: $S3_ENDPOINT, region: $S3_REGION, bucket: $S3_BUCKET, access_key: $S3_ACCESS_KEY, secret_key: $S3_SECRET_KEY, prefix: bench/}
  metadata: postgres
  postgres: {url: '$DATABASE_URL'}"
psql "$DATABASE_URL" -qc "INSERT INTO sessions (token, pubkey, expires_at) VALUES ('$TOKEN_HASH', '$OWNER', now() + interval '1 day')"

# seconds CMD...: wall time of the command.
seconds() { local t0; t0=$(date +%s.%N); "$@" >/dev/null; awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }'; }
rate() { awk -v s="$1" -v mb="$SIZE_MB" 'BEGIN { printf "%.0f", mb / s }'; }

for g in local s3; do
  port=$([ $g = local ] && echo 28801 || echo 28802)
  up=$(seconds curl -sf -H "Authorization: Bearer $TOKEN" -F "file=@$WORK/file.bin" "http://127.0.0.1:$port/api/upload")
  hash=$(sha256sum "$WORK/file.bin" | cut -c1-64)
  down=$(seconds curl -sf -A Mozilla/5.0 -o "$WORK/$g.out" "http://127.0.0.1:$port/api/download/$hash")
  cmp -s "$WORK/file.bin" "$WORK/$g.out" || { echo "$g: downloaded copy differs"; exit 1; }
  eval "${g}_up=$(rate "$up") ${g}_down=$(rate "$down")"
done

sig=(--aws-sigv4 "aws:amz:$S3_REGION:s3" -u "$S3_ACCESS_KEY:$S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
curl -sf "${sig[@]}" -T "$WORK/file.bin" "$S3_ENDPOINT/$S3_BUCKET/bench-direct" >/dev/null
direct=$(rate "$(seconds curl -sf "${sig[@]}" -o "$WORK/direct.out" "$S3_ENDPOINT/$S3_BUCKET/bench-direct")")

echo "file: $SIZE_MB MiB"
echo "upload   MiB/s: local $local_up, s3+postgres $s3_up, ratio $(ratio "$s3_up" "$local_up")"
echo "download MiB/s: local $local_down, s3+postgres $s3_down, ratio $(ratio "$s3_down" "$local_down")"
echo "object store GET with curl MiB/s: $direct; gateway download / direct GET: $(ratio "$s3_down" "$direct")"
