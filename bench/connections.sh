#!/usr/bin/env bash
# What many connections cost while they are held: 10,000 idle keep-alive connections to the
# gateway and to nginx (the reference), 1,000 downloads of a 100 MiB file by clients that read
# very slowly or not at all (a blob and a chunked file), and 10,000 idle WebSocket connections
# to an echo route. For each: the server's threads and RSS (at rest and under the load), the RSS
# per held connection, and the latency of a fresh GET /api/health meanwhile. Printed against
# the aims, not asserted. bench/hold.py holds the connections.
source "$(dirname "$0")/files_common.sh"
IDLE=${IDLE:-10000}
DOWNLOADS=${DOWNLOADS:-1000}
WEBSOCKETS=${WEBSOCKETS:-10000}
WS_PORTS=(18092 18093 18094 18095)  # health_server: full, bare, headers, WebSocket echo
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
# Every descriptor allowed, for this script and what it starts: each side of 10,000
# connections needs as many.
ulimit -n "$(ulimit -Hn)"
build_release
mkdir -p "$WORK/tmp" "$WORK/www"
printf '{"status":"ok"}\n' > "$WORK/www/health.json"
make_file "$WORK/www/f100" $((100 << 20))
# The blocking pool's default size (see util/worker_pool.cpp): what handlers may add in threads.
POOL_MAX=$(( $(nproc) * 2 < 8 ? 8 : ($(nproc) * 2 > 64 ? 64 : $(nproc) * 2) ))

config() {  # BLOB_THRESHOLD
  write_config "$1" ", limits: {max_connections: 30000, max_connections_per_ip: 30000}" 10000000
}

# stat_of PID...: "threads rss_kb" summed over the processes.
stat_of() {
  local t=0 r=0 p
  for p in "$@"; do
    read -r a b < <(awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {print t, r}' "/proc/$p/status")
    t=$((t + a)); r=$((r + b))
  done
  echo "$t $r"
}
nginx_pids() { local m; m=$(cat "$WORK/nginx/nginx.pid"); echo "$m" $(ps -o pid= --ppid "$m"); }

# health URL: "median_ms max_ms answered" over five fresh connections.
health() {
  local i out ok=0 times=()
  for i in 1 2 3 4 5; do
    out=$(curl -s -o /dev/null -A "$UA" --max-time 5 -w '%{http_code} %{time_total}' "$1" || true)
    if [ "${out%% *}" = 200 ]; then ok=$((ok + 1)); times+=("${out#* }"); fi
    sleep 0.2
  done
  if [ "$ok" = 0 ]; then echo "- - 0"; return; fi
  printf '%s\n' "${times[@]}" | sort -n | awk -v ok="$ok" '{ v[NR] = $1 * 1000 }
    END { printf "%.2f %.2f %d\n", v[int((NR + 1) / 2)], v[NR], ok }'
}

HOLD_PID=
# hold MODE HOST PORT N PATH: starts bench/hold.py and waits until it holds its connections;
# its summary line is the first of $WORK/hold.out. Not to be run in a subshell: HOLD_PID and
# PIDS must reach this shell for release and the cleanup.
hold() {
  : > "$WORK/hold.out"
  "$PY" "$ROOT/bench/hold.py" "$@" >"$WORK/hold.out" 2>>"$WORK/hold.err" &
  HOLD_PID=$!
  PIDS+=("$HOLD_PID")
  for _ in $(seq 1 1800); do
    grep -q '^held' "$WORK/hold.out" && return 0
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "hold.py did not get its connections up" >&2; cat "$WORK/hold.err" >&2; return 1
}
release() { kill "$HOLD_PID" 2>/dev/null || true; wait "$HOLD_PID" 2>/dev/null || true; HOLD_PID=; }

ROWS=()
# measure NAME HEALTH_URL N MODE PORT PATH PID...: one scenario against running processes.
measure() {
  local name=$1 url=$2 n=$3 mode=$4 port=$5 path=$6; shift 6
  local base line held loaded lat
  base=$(stat_of "$@")
  hold "$mode" 127.0.0.1 "$port" "$n" "$path"
  line=$(head -n1 "$WORK/hold.out")
  held=$(awk '{print $2}' <<<"$line")
  sleep 2
  loaded=$(stat_of "$@")
  lat=$(health "$url")
  release
  echo "  $name: $line"
  ROWS+=("$name|$held|$n|$base|$loaded|$lat")
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; descriptors per process: $(ulimit -n)"

# nginx holding idle keep-alive connections: the reference.
NGINX_WORKER_CONNECTIONS=$(( $(ulimit -n) - 1000 )) start_nginx "$NGINX_PORT" "$WORK/www"
measure "nginx idle keep-alive" "http://127.0.0.1:$NGINX_PORT/health.json" "$IDLE" idle "$NGINX_PORT" /health.json \
  $(nginx_pids)

# The gateway holding idle keep-alive connections.
config 4294967296
start_gateway
curl -s -o /dev/null "http://127.0.0.1:$GW_PORT/api/health"
measure "gateway idle keep-alive" "http://127.0.0.1:$GW_PORT/api/health" "$IDLE" idle "$GW_PORT" /api/health "$GW_PID"
stop_gateway

# Slow downloads of a 100 MiB file, stored as one blob and as chunks; a fresh process each, so
# the upload's memory does not count.
for kind in blob chunked; do
  rm -rf "$WORK/data"
  if [ "$kind" = blob ]; then config 4294967296; else config 1048576; fi
  start_gateway
  create_session
  HASH=$(upload "$WORK/www/f100" | cut -d' ' -f2)
  stop_gateway
  start_gateway
  curl -s -o /dev/null "http://127.0.0.1:$GW_PORT/api/health"
  measure "gateway slow downloads, $kind" "http://127.0.0.1:$GW_PORT/api/health" "$DOWNLOADS" download "$GW_PORT" \
    "/api/download/$HASH" "$GW_PID"
  stop_gateway
done

# Idle WebSocket connections to the echo route of health_server; health on its full router.
rm -rf "$WORK/data"
config 4294967296
"$BUILD/bench/health_server" "$WORK/config.yaml" "${WS_PORTS[@]}" 2>/dev/null &
WS_PID=$!
PIDS+=("$WS_PID")
for p in "${WS_PORTS[@]}"; do wait_port "$p"; done
curl -s -o /dev/null "http://127.0.0.1:${WS_PORTS[0]}/api/health"
measure "websocket echo idle" "http://127.0.0.1:${WS_PORTS[0]}/api/health" "$WEBSOCKETS" ws "${WS_PORTS[3]}" /ws "$WS_PID"

echo
printf '%-32s %13s %15s %19s %9s %17s\n' scenario held "threads" "RSS MiB" "KiB/conn" "health ms"
printf '%-32s %13s %15s %19s %9s %17s\n' "" "" "rest -> load" "rest -> load" "" "median/max (ok)"
NGINX_PER=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r name held n base loaded lat <<<"$row"
  read -r bt br <<<"$base"; read -r lt lr <<<"$loaded"; read -r lm lx lok <<<"$lat"
  per=$(awk -v a="$br" -v b="$lr" -v h="$held" 'BEGIN { printf "%.2f", (h > 0 ? (b - a) / h : 0) }')
  [ "$name" = "nginx idle keep-alive" ] && NGINX_PER=$per
  printf '%-32s %13s %15s %19s %9s %17s\n' "$name" "$held/$n" "$bt -> $lt" \
    "$(awk -v a="$br" -v b="$lr" 'BEGIN { printf "%.1f -> %.1f", a / 1024, b / 1024 }')" "$per" "$lm/$lx ($lok/5)"
  case $name in
    "gateway idle keep-alive") GW_IDLE_PER=$per; GW_IDLE=("$held" "$n" "$bt" "$lt" "$lm") ;;
    "gateway slow downloads, blob") DL_BLOB=("$held" "$n" "$bt" "$lt" "$lm" "$per") ;;
    "gateway slow downloads, chunked") DL_CHUNK=("$held" "$n" "$bt" "$lt" "$lm" "$per") ;;
    "websocket echo idle") WS=("$held" "$n" "$bt" "$lt" "$lm" "$per") ;;
  esac
done

verdict() { if awk "BEGIN { exit !($1) }"; then echo meets; else echo misses; fi; }
lat_ok() { [ "$1" = - ] && echo "misses (no answer)" || verdict "$1 < 10"; }
held_of() { if [ "$1" = "$2" ]; then echo "held $1/$2"; else echo "held $1/$2 (misses: $(($2 - $1)) not held)"; fi; }
threads_ok() { verdict "$2 <= $1 + $POOL_MAX"; }
echo
echo "aims: threads bounded by the I/O runtime and the blocking pool (at most $POOL_MAX pool threads over rest),"
echo "      not by connections; <= 4 KiB RSS per idle connection, <= 256 KiB per active download;"
echo "      fresh GET /api/health under 10 ms while the load is held"
echo "gateway idle keep-alive: $(held_of "${GW_IDLE[0]}" "${GW_IDLE[1]}"); threads ${GW_IDLE[2]} -> ${GW_IDLE[3]}" \
  "$(threads_ok "${GW_IDLE[2]}" "${GW_IDLE[3]}"); $GW_IDLE_PER KiB/conn $(verdict "$GW_IDLE_PER <= 4");" \
  "ratio to nginx $(ratio "$GW_IDLE_PER" "$NGINX_PER") (nginx $NGINX_PER KiB/conn); health ${GW_IDLE[4]} ms $(lat_ok "${GW_IDLE[4]}")"
for v in DL_BLOB DL_CHUNK; do
  declare -n a=$v
  label=$([ "$v" = DL_BLOB ] && echo blob || echo chunked)
  echo "gateway slow downloads, $label: $(held_of "${a[0]}" "${a[1]}"); threads ${a[2]} -> ${a[3]} $(threads_ok "${a[2]}" "${a[3]}");" \
    "${a[5]} KiB/download $(verdict "${a[5]} <= 256"); health ${a[4]} ms $(lat_ok "${a[4]}")"
  unset -n a
done
echo "websocket echo idle: $(held_of "${WS[0]}" "${WS[1]}"); threads ${WS[2]} -> ${WS[3]} $(threads_ok "${WS[2]}" "${WS[3]}");" \
  "${WS[5]} KiB/conn $(verdict "${WS[5]} <= 4"); health ${WS[4]} ms $(lat_ok "${WS[4]}")"
