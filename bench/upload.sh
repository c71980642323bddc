#!/usr/bin/env bash
# Time of a 1 GiB upload (multipart POST /api/upload until the answer: spooling, hashing,
# chunking, piece hashing and the database) against `openssl dgst -sha256` of the same file.
source "$(dirname "$0")/files_common.sh"
build_gateway
mkdir -p "$WORK/tmp"
make_file "$WORK/f1024" $((1024 << 20))
write_config 1048576
start_gateway
create_session

start=$(date +%s.%N)
openssl dgst -sha256 "$WORK/f1024" >/dev/null
end=$(date +%s.%N)
sha=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')

# A durable copy of the same bytes on the same file system: the floor for any store that
# writes the content once and flushes it to disk before it reports success, as this one does.
start=$(date +%s.%N)
dd if="$WORK/f1024" of="$WORK/copy" bs=1M conv=fdatasync status=none
end=$(date +%s.%N)
copy=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
rm -f "$WORK/copy"

# The form reader spools the part to $WORK/tmp; when the spool file stops growing at the
# file's size, the request body is read and the rest is storing and torrent making.
size=$(stat -c %s "$WORK/f1024")
( t0=$(date +%s.%N)
  while :; do
    s=$(find "$WORK/tmp" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -n1)
    if [ "${s:-0}" -ge "$size" ]; then awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }' > "$WORK/spooled"; break; fi
    sleep 0.02
  done ) &
POLL=$!
up=$(upload "$WORK/f1024" | cut -d' ' -f1)
wait "$POLL" 2>/dev/null || true
spooled=$(cat "$WORK/spooled" 2>/dev/null || echo 0)
rss=$(peak_rss_kb)
echo "openssl dgst -sha256, 1 GiB: ${sha} s"
echo "upload (chunked), 1 GiB:     $(awk -v s="$up" 'BEGIN { printf "%.2f", s }') s  ratio to sha256 $(ratio "$up" "$sha")"
echo "  body read and spooled by the form reader: ${spooled} s"
echo "  storing, chunking, piece hashing, torrent: $(awk -v a="$up" -v b="$spooled" 'BEGIN { printf "%.2f", a - b }') s  ratio to sha256 $(ratio "$(awk -v a="$up" -v b="$spooled" 'BEGIN { print a - b }')" "$sha")"
echo "durable copy (dd conv=fdatasync), 1 GiB: ${copy} s  upload ratio to it $(ratio "$up" "$copy")"
echo "gateway peak RSS:            $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') MB"
