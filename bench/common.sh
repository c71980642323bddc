# Shared by the benchmark scripts: a Release build and an nginx on a temporary directory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-bench"
WORK="$(mktemp -d /tmp/quenlow-bench.XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

build_release() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUENLOW_TESTS=OFF -DQUENLOW_BENCH=ON -DQUENLOW_ONLY= >/dev/null
  # Niced and at most four jobs: the benchmarks themselves run un-niced on a shared machine.
  nice -n 10 cmake --build "$BUILD" -j"${BUILD_JOBS:-4}" --target quenlow health_server store_bench >/dev/null
}

# start_nginx PORT ROOTDIR: nginx serving ROOTDIR on 127.0.0.1:PORT with its usual worker count
# (NGINX_WORKERS, "auto" unless set; NGINX_WORKER_CONNECTIONS connections per worker, 4096
# unless set).
start_nginx() {
  local port=$1 root=$2
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
  cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections ${NGINX_WORKER_CONNECTIONS:-4096}; }
http {
  access_log off;
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/tmp; proxy_temp_path $WORK/nginx/tmp; fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp; scgi_temp_path $WORK/nginx/tmp;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
  PIDS+=($!)
  wait_port "$port"
}

wait_port() { for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 did not open" >&2; return 1; }

# rps URL [wrk args...]: requests per second reported by wrk.
rps() { local url=$1; shift; wrk "$@" "$url" | awk '/Requests\/sec/ {print $2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
