#!/usr/bin/env bash
# A corvane-server cluster on this machine, for tests, benchmarks and trying it out:
#   scripts/cluster.sh start DIR [N]   one PostgreSQL, a one-node Ceph (one monitor, one
#                                      manager, one memstore OSD, no auth, pool "corvane" of size
#                                      1), N server instances (default 2) sharing the database and
#                                      one storage root, and HAProxy (TCP) in front; prints
#                                      "server 127.0.0.1:PORT" per instance, "proxy
#                                      127.0.0.1:PORT", "token FILE" (a login token for view 1)
#                                      and "ceph_conf FILE", and returns once all are ready
#   scripts/cluster.sh stop DIR        stops everything it started under DIR (by pid files)
# CLUSTER_CEPH=0 leaves Ceph out (the instances keep their content in the shared root, so a
# run that only exercises them does not need it). Uses the programs of build/ (or of
# BUILD_DIR), building corvane-server when it is missing, and installs missing Debian packages
# first. Everything lives under DIR: pg/ (the database), ceph/ (monitor, manager, OSD, their
# logs and ceph.conf), root/ (the shared storage root), server-I.conf/.log/.pid,
# haproxy.cfg/.pid, sessions, token. PostgreSQL runs as an unprivileged user.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
engines="$here/engines.sh"

die() { echo "cluster.sh: $*" >&2; exit 1; }

# Stops the processes whose ids are in the pid files given: TERM to all at once, then KILL to
# any still there after 20 s; the pid files are removed.
stop_pids() {
  local f pid pids=()
  for f in "$@"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$@"
}

start() {
  local dir=$1 n=$2 build server conninfo token i port line proxy
  case "$n" in ''|*[!0-9]*) die "N must be a number" ;; esac
  [ "$n" -ge 1 ] || die "N must be at least 1"
  "$engines" install
  command -v haproxy >/dev/null || die "haproxy is missing"
  build=${BUILD_DIR:-$repo/build}
  server="$build/server/corvane-server"
  if [ ! -x "$server" ]; then
    echo "cluster.sh: building corvane-server in $build" >&2
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target corvane-server >/dev/null
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -e "$dir/haproxy.pid" ] && die "a cluster already runs under $dir (stop it first)"
  # A start that fails part way leaves nothing running.
  trap 'rc=$?; [ "$rc" -eq 0 ] || stop "'"$dir"'" >/dev/null 2>&1; exit "$rc"' EXIT

  line=$("$engines" pg start "$dir")
  conninfo=${line#postgresql }
  local ceph_conf=""
  if [ "${CLUSTER_CEPH:-1}" != 0 ]; then
    line=$("$engines" ceph start "$dir")
    ceph_conf=${line#ceph_conf }
  fi
  token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$token" >"$dir/token"
  printf '%s 1\n' "$token" >"$dir/sessions"
  chmod 600 "$dir/token" "$dir/sessions"
  mkdir -p "$dir/root"
  # Connection lines (which instance served whom) are informational.
  echo "server_debug = 6" >"$dir/levels.conf"

  local backends=""
  for i in $(seq 1 "$n"); do
    cat >"$dir/server-$i.conf" <<CONF
sessions_file = $dir/sessions
views = 1
metadata = "postgresql:$conninfo"
instance = s$i
log_file = $dir/server-$i.log
log_level_file = $dir/levels.conf
CONF
    "$server" --root "$dir/root" --config "$dir/server-$i.conf" --port 0 \
      >"$dir/server-$i.out" 2>"$dir/server-$i.err" &
    echo $! >"$dir/server-$i.pid"
    port=""
    for _ in $(seq 1 300); do
      line=$(head -1 "$dir/server-$i.out" 2>/dev/null || true)
      case "$line" in "listening on 127.0.0.1:"*) port=${line##*:}; break ;; esac
      kill -0 "$(cat "$dir/server-$i.pid")" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$port" ] || die "instance $i did not start: $(tail -3 "$dir/server-$i.err")"
    echo "$port" >"$dir/server-$i.port"
    backends+="    server s$i 127.0.0.1:$port check inter 1s fall 2 rise 1"$'\n'
  done

  for _ in 1 2 3 4 5; do
    proxy=$("$engines" port)
    cat >"$dir/haproxy.cfg" <<CONF
global
    maxconn 4096
defaults
    mode tcp
    timeout connect 5s
    timeout client 15m
    timeout server 15m
frontend corvane
    bind 127.0.0.1:$proxy
    default_backend servers
backend servers
    balance roundrobin
$backends
CONF
    if haproxy -q -D -f "$dir/haproxy.cfg" -p "$dir/haproxy.pid" 2>"$dir/haproxy.err"; then
      break
    fi
    proxy=""
  done
  [ -n "$proxy" ] || die "HAProxy did not start: $(tail -3 "$dir/haproxy.err")"
  for _ in $(seq 1 100); do
    ss -Htln 2>/dev/null | awk '{print $4}' | grep -qx "127.0.0.1:$proxy" && break
    sleep 0.1
  done
  echo "$proxy" >"$dir/proxy.port"
  for i in $(seq 1 "$n"); do
    echo "server 127.0.0.1:$(cat "$dir/server-$i.port")"
  done
  echo "proxy 127.0.0.1:$proxy"
  echo "token $dir/token"
  [ -z "$ceph_conf" ] || echo "ceph_conf $ceph_conf"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  stop_pids "$dir/haproxy.pid" "$dir"/server-*.pid
  "$engines" stop "$dir"
}

case "${1:-}" in
  start) [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: start DIR [N]"; start "$2" "${3:-2}" ;;
  stop) [ $# -eq 2 ] || die "usage: stop DIR"; stop "$2" ;;
  *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
