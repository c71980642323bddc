#!/usr/bin/env bash
# The gateway's BitTorrent seed against nginx as a web seed: libtorrent downloads a 1 GiB file
# over the peer wire from the gateway alone, then the same torrent from nginx alone (same run,
# same client), and the ratio of their speeds (aim: 0.8 or more). The client's defaults connect
# over uTP with an encrypted handshake, which the seed takes; the same download with uTP off in
# the client runs over TCP (sendfile). The transport each download ran on is printed with it.
# Then 200 peers at once read from the seed while the gateway's thread count and memory are
# sampled: they must stay flat. The machine's load average is printed first: runs on a shared
# machine are only comparable within one run.
source "$(dirname "$0")/files_common.sh"
SIZE=${SIZE:-$((1 << 30))}
PEER_PORT=${PEER_PORT:-18092}
PEERS=${PEERS:-200}
BLOCKS=${BLOCKS:-256}  # per peer, 16 KiB each
# QUENLOW_BENCH_BUILD naming a build that has the binary already: it is used as it is.
[ -n "${QUENLOW_BENCH_BUILD:-}" ] && [ -x "$BUILD/quenlow" ] || build_gateway
mkdir -p "$WORK/tmp" "$WORK/data" "$WORK/lt-wire" "$WORK/lt-web"
make_file "$WORK/www/f.bin" "$SIZE"
chmod 755 "$WORK" "$WORK/www"
start_nginx "$NGINX_PORT" "$WORK/www"

write_config 1048576
printf 'torrent: {peer_port: %s, max_peers: 1000, max_unchoked: %s}\n' "$PEER_PORT" "$PEERS" >> "$WORK/config.yaml"
start_gateway
wait_port "$PEER_PORT"
create_session
HASH=$(upload "$WORK/www/f.bin" | cut -d' ' -f2)
curl -sf -A "$UA" -o "$WORK/f.torrent" "http://127.0.0.1:$GW_PORT/api/torrent/$HASH"
INFO=$(python3 -c "import libtorrent as lt,sys; print(lt.torrent_info(sys.argv[1]).info_hash())" "$WORK/f.torrent")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# lt_run MODE WHERE DIR: one download, checked; prints "seconds MB/s transport". Each starts
# with nothing left to write back (the upload, the previous run's copy), so no run pays for
# another's disk writes.
lt_run() {
  sync
  local out
  out=$(/usr/bin/python3 "$ROOT/bench/peer_clients.py" lt "$WORK/f.torrent" "$WORK/$3" "$1" "$2")
  cmp "$WORK/$3/f.bin" "$WORK/www/f.bin" || { echo "the $1 copy differs" >&2; exit 1; }
  rm -rf "${WORK:?}/$3"
  echo "$out"
}
read -r wire_s wire_mb wire_t < <(lt_run wire "127.0.0.1:$PEER_PORT" lt-wire)
read -r tcp_s tcp_mb tcp_t < <(lt_run tcp "127.0.0.1:$PEER_PORT" lt-wire)
read -r web_s web_mb _ < <(lt_run webseed "http://127.0.0.1:$NGINX_PORT/f.bin" lt-web)
printf '%-28s %8s %8s  %s\n' "libtorrent, 1 GiB" seconds "MB/s" transport
printf '%-28s %8s %8s  %s\n' "gateway peer wire, defaults" "$wire_s" "$wire_mb" "$wire_t" \
  "  uTP off in the client" "$tcp_s" "$tcp_mb" "$tcp_t" "nginx web seed" "$web_s" "$web_mb" http
printf '%-28s %17s\n' ratio "$(ratio "$wire_mb" "$web_mb")" "  uTP off in the client" "$(ratio "$tcp_mb" "$web_mb")"

threads() { ls "/proc/$GW_PID/task" | wc -l; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$GW_PID/status"; }
before=$(threads)
max=$before
rss_before=$(rss)
rss_max=$rss_before
/usr/bin/python3 "$ROOT/bench/peer_clients.py" swarm 127.0.0.1 "$PEER_PORT" "$INFO" "$PEERS" "$BLOCKS" > "$WORK/swarm.out" &
SWARM=$!
while kill -0 "$SWARM" 2>/dev/null; do
  t=$(threads); [ "$t" -gt "$max" ] && max=$t
  r=$(rss); [ "$r" -gt "$rss_max" ] && rss_max=$r
  sleep 0.1
done
wait "$SWARM"
read -r swarm_s swarm_mb < "$WORK/swarm.out"
printf '%s peers x %s blocks: %s s, %s MB/s; gateway threads %s before, at most %s during; RSS %s KiB before, at most %s during\n' \
  "$PEERS" "$BLOCKS" "$swarm_s" "$swarm_mb" "$before" "$max" "$rss_before" "$rss_max"
