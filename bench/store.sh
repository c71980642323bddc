#!/usr/bin/env bash
# Storing a 1 GiB file in chunks (hash on the fly, chunk files flushed to disk, one
# transaction) against `openssl dgst -sha256` of it and against a durable copy of it.
source "$(dirname "$0")/common.sh"
build_release
CHUNK=${CHUNK:-2097152}
head -c $((1 << 30)) /dev/urandom > "$WORK/f"
cat "$WORK/f" > /dev/null  # both sides read from the page cache

start=$(date +%s.%N); openssl dgst -sha256 "$WORK/f" >/dev/null; end=$(date +%s.%N)
sha=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
start=$(date +%s.%N); dd if="$WORK/f" of="$WORK/copy" bs=1M conv=fdatasync status=none; end=$(date +%s.%N)
copy=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
rm -f "$WORK/copy"; sync
store=$("$BUILD/bench/store_bench" "$WORK/f" "$WORK/data" "$CHUNK" 2>/dev/null)
echo "openssl dgst -sha256, 1 GiB:          ${sha} s"
echo "durable copy (dd conv=fdatasync):     ${copy} s"
echo "store, 1 GiB in $CHUNK-byte chunks: ${store} s  ratio to sha256 $(ratio "$store" "$sha"), to the durable copy $(ratio "$store" "$copy")"
