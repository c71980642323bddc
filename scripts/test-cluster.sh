#!/usr/bin/env bash
# Starts (up) or stops (down) a throwaway Ceph RADOS Gateway, PostgreSQL and Redis for the
# storage tests, with the recipes in ../shared/recipes/ beside the repository. up writes the
# services' addresses to ENV_FILE (KEY=VALUE lines); when the recipes or the packages are
# missing it writes no file and the tests that need the services skip.
#   scripts/test-cluster.sh up|down ENV_FILE
# Any command with the services:  scripts/test-cluster.sh run CMD...
# One service of a running set stopped or started again where it was, for the fault tests:
#   scripts/test-cluster.sh stop|start rgw|postgres|redis ENV_FILE
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
recipes=$root/../shared/recipes

action=${1:?up, down or run}
shift
if [ "$action" = run ]; then
  env_file=$(mktemp -u /tmp/qc-run.XXXXXX).env
  "$0" up "$env_file"
  set -a; [ -f "$env_file" ] && . "$env_file" && CLUSTER_ENV_FILE=$env_file; set +a
  "$@"; status=$?
  "$0" down "$env_file"
  exit $status
fi
service=""
if [ "$action" = stop ] || [ "$action" = start ]; then
  service=${1:?rgw, postgres or redis}
  shift
fi
env_file=${1:?ENV_FILE}
# Short and under /tmp: socket paths are limited and the postgres user must reach them.
dir=/tmp/qc-$(printf %s "$env_file" | md5sum | cut -c1-10)

# As pg-up.sh runs the server: as postgres when called as root.
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
pid_alive() { [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat")" != Z ]; }
wait_gone() {
  local i
  for i in $(seq 100); do pid_alive "$1" || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}
redis_start() {
  redis-server --port "$1" --bind 127.0.0.1 --daemonize yes --save '' --appendonly no \
    --dir "$dir" --pidfile "$dir/redis.pid" >"$dir/redis.out" 2>&1
}

# stop or start one service; the set's addresses stay as ENV_FILE names them.
service_action() {
  [ -d "$dir" ] || { echo "test-cluster: no services under $dir" >&2; exit 1; }
  case $service/$action in
  redis/stop)
    local pid; pid=$(cat "$dir/redis.pid" 2>/dev/null)
    kill "$pid" 2>/dev/null; wait_gone "$pid"
    ;;
  redis/start)
    redis_start "$(sed -n 's/^REDIS_URL=redis:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$env_file")"
    ;;
  postgres/stop)
    as_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$dir/pg/data" -m fast -w -t 60 stop >/dev/null
    ;;
  postgres/start)
    as_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 start >/dev/null &&
      head -1 "$dir/pg/data/postmaster.pid" >"$dir/pg/postmaster.pid.recorded"
    ;;
  rgw/stop)
    local pid; pid=$(awk '$1 == "rgw.gw" {p = $2} END {print p}' "$dir/s3/pids")
    kill -TERM "$pid" 2>/dev/null; wait_gone "$pid"
    ;;
  rgw/start)
    setsid radosgw -n client.rgw.gw -c "$dir/s3/ceph.conf" -f </dev/null >>"$dir/s3/log/rgw.gw.out" 2>&1 &
    echo "rgw.gw $!" >>"$dir/s3/pids"
    local endpoint; endpoint=$(sed -n 's/^S3_ENDPOINT=//p' "$env_file")
    local i
    for i in $(seq 300); do curl -fsS -o /dev/null "$endpoint/" && return 0; sleep 0.2; done
    return 1
    ;;
  *)
    echo "usage: $0 stop|start rgw|postgres|redis ENV_FILE" >&2; exit 2
    ;;
  esac
}

down() {
  [ -x "$recipes/ceph-down.sh" ] && [ -d "$dir/s3" ] && "$recipes/ceph-down.sh" "$dir/s3" >/dev/null 2>&1
  [ -x "$recipes/pg-down.sh" ] && [ -d "$dir/pg" ] && "$recipes/pg-down.sh" "$dir/pg" >/dev/null 2>&1
  if [ -f "$dir/redis.pid" ]; then kill "$(cat "$dir/redis.pid")" 2>/dev/null; fi
  rm -rf "$dir" "$env_file" "${env_file%.env}.skipped.log"
}

# Starts the object store, once more on failure (a daemon can lose a race for its port on a
# loaded machine); each failed try's daemon logs end up in ceph.out.
ceph_up() {
  local try
  for try in 1 2; do
    # The monitor refuses to run on a disk with less than 1% free, which a build machine's
    # disk can be; the test data is small, so any free space will do.
    if CEPH_ARGS="--mon_data_avail_crit=0" MON_PORT=$(free_port) RGW_PORT=$(free_port) S3_BUCKET=quenlow-test WITH_MGR=0 \
        "$recipes/ceph-up.sh" "$dir/s3" >>"$dir/ceph.out" 2>&1; then
      return 0
    fi
    for log in "$dir"/s3/log/*; do
      [ -f "$log" ] && { echo "--- try $try: $log"; tail -15 "$log"; } >>"$dir/ceph.out"
    done
    "$recipes/ceph-down.sh" "$dir/s3" >/dev/null 2>&1
  done
  return 1
}

# A machine where a service cannot run at all (no room for a monitor, a sandbox without what
# the daemons need) is treated like one without the packages: the logs above say why, no
# ENV_FILE is written and the tests that need the services skip.
skip() {
  echo "test-cluster: $1; cluster tests will skip"
  # ctest shows no output of a passing fixture; this copy says why the tests skipped.
  cat "$dir/pg.out" "$dir/ceph.out" >"${env_file%.env}.skipped.log" 2>/dev/null
  down
  exit 0
}

# A free port above the kernel's ephemeral range and outside the 20000-32000 the tests' own
# servers pick from, so that nothing started at the same time takes it first.
free_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randint(61000, 65000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

case $action in
stop|start)
  service_action
  exit $?
  ;;
down)
  down
  exit 0
  ;;
up)
  down
  for tool in "$recipes/ceph-up.sh" "$recipes/pg-up.sh"; do
    if [ ! -x "$tool" ]; then echo "test-cluster: $tool missing; cluster tests will skip"; exit 0; fi
  done
  for cmd in ceph-mon ceph-osd radosgw initdb redis-server; do
    if ! command -v "$cmd" >/dev/null && ! ls /usr/lib/postgresql/*/bin/"$cmd" >/dev/null 2>&1; then
      echo "test-cluster: $cmd not installed (scripts/bootstrap.sh --test); cluster tests will skip"
      exit 0
    fi
  done
  # The object store and the largest cluster test write about a gigabyte under /tmp.
  free_kb=$(df -Pk /tmp | awk 'NR == 2 {print $4}')
  if [ "${free_kb:-0}" -lt $((1536 * 1024)) ]; then
    echo "test-cluster: less than 1.5 GiB free under /tmp; cluster tests will skip" | tee "${env_file%.env}.skipped.log"
    exit 0
  fi
  mkdir -p "$dir"
  ceph_up &
  ceph=$!
  if ! PG_PORT=$(free_port) "$recipes/pg-up.sh" "$dir/pg" >"$dir/pg.out" 2>&1; then
    cat "$dir/pg.out"; wait $ceph; skip "PostgreSQL did not start"
  fi
  port=$(free_port)
  if ! redis_start "$port"; then
    cat "$dir/redis.out"; wait $ceph; skip "Redis did not start"
  fi
  if ! wait $ceph; then cat "$dir/ceph.out"; skip "the object store did not start twice"; fi
  {
    grep -E '^S3_(ENDPOINT|ACCESS_KEY|SECRET_KEY|REGION)=' "$dir/s3/s3.env"
    echo "S3_BUCKET=quenlow-test"
    grep -E '^DATABASE_URL=' "$dir/pg.out"
    echo "REDIS_URL=redis://127.0.0.1:$port"
  } >"$env_file.tmp" && mv "$env_file.tmp" "$env_file"
  cat "$env_file" | grep -v SECRET
  ;;
*)
  echo "usage: $0 up|down ENV_FILE | run CMD..." >&2
  exit 2
  ;;
esac
