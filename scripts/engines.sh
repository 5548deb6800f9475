#!/usr/bin/env bash
# Test engines for the clustered server: a throw-away PostgreSQL and a one-node Ceph, all state
# under one folder, on free ports of 127.0.0.1. Used by scripts/cluster.sh and by the tests.
#
#   scripts/engines.sh install            installs the Debian packages that are missing
#   scripts/engines.sh port               prints a TCP port of 127.0.0.1 nothing listens on
#   scripts/engines.sh pg start DIR       starts PostgreSQL under DIR/pg; prints
#                                         "postgresql CONNINFO" (database "corvane")
#   scripts/engines.sh pg newdb DIR NAME  creates database NAME; prints "postgresql CONNINFO"
#   scripts/engines.sh pg newschema DIR NAME  creates schema NAME in database "corvane" (cheaper
#                                         than a database, for tests); prints "postgresql CONNINFO"
#   scripts/engines.sh pg fresh DIR       stops what runs under DIR, empties DIR, starts anew
#   scripts/engines.sh ceph start DIR     starts monitor, manager and a memstore OSD under
#                                         DIR/ceph with pool "corvane"; prints "ceph_conf FILE"
#   scripts/engines.sh stop DIR           stops what was started under DIR (by pid files)
#
# Each start returns once the engine answers. PostgreSQL refuses to run as root: as root it
# runs as the "postgres" user, with its files in a private temporary folder that DIR/pg links
# to (DIR itself may be closed to other users).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pg_bin=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
pg_user=corvane

die() { echo "engines.sh: $*" >&2; exit 1; }

install_missing() {
  local want=(postgresql libpq-dev ceph-mon ceph-osd ceph-mgr librados-dev libradosstriper-dev
              haproxy) missing=() p sudo=""
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "engines.sh: installing ${missing[*]}" >&2
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine's package lists may not know the packages yet.
  if ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
    $sudo apt-get update -qq || true
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# A TCP port of 127.0.0.1 that nothing listens on now (the caller retries if it is taken
# before it binds).
free_port() {
  local p used
  used=$(ss -Htln 2>/dev/null | awk '{print $4}' | sed 's/.*://' | sort -u)
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    grep -qx "$p" <<<"$used" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

# Runs a PostgreSQL program as the unprivileged owner of the data.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_dir() { readlink -f "$1/pg"; }

pg_conninfo() {
  local d=$1 db=$2
  echo "host=$d port=$(cat "$d/port") dbname=$db user=$pg_user"
}

pg_start() {
  local dir=$1 d port
  [ -x "$pg_bin/initdb" ] || die "PostgreSQL not installed (scripts/engines.sh install)"
  mkdir -p "$dir"
  if [ -e "$dir/pg/data/postmaster.pid" ]; then
    die "a PostgreSQL already runs under $dir"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    d=$(mktemp -d /tmp/corvane-pg.XXXXXX)
    chown postgres: "$d"
    ln -sfn "$d" "$dir/pg"
  else
    d="$dir/pg"
    mkdir -p "$d"
  fi
  as_pg "$pg_bin/initdb" --no-sync -A trust -U "$pg_user" -E UTF8 --locale=C \
    -D "$d/data" >"$d/initdb.log" 2>&1 || die "initdb failed: $(tail -5 "$d/initdb.log")"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    # Unix socket only in the folder; TCP on loopback for tools that want it.
    if as_pg "$pg_bin/pg_ctl" -w -t 60 -D "$d/data" -l "$d/server.log" \
        -o "-k $d -p $port -h 127.0.0.1 -c fsync=on -c max_connections=200" start >/dev/null; then
      echo "$port" >"$d/port"
      as_pg "$pg_bin/createdb" -h "$d" -p "$port" -U "$pg_user" corvane
      echo "postgresql $(pg_conninfo "$d" corvane)"
      return 0
    fi
  done
  die "PostgreSQL did not start: $(tail -5 "$d/server.log")"
}

pg_newdb() {
  local dir=$1 name=$2 d
  d=$(pg_dir "$dir")
  [ -f "$d/port" ] || die "no PostgreSQL under $dir"
  # CREATE DATABASE fails while another one copies the template at the same moment: retry.
  for _ in $(seq 1 20); do
    if as_pg "$pg_bin/createdb" -h "$d" -p "$(cat "$d/port")" -U "$pg_user" "$name" 2>/dev/null; then
      echo "postgresql $(pg_conninfo "$d" "$name")"
      return 0
    fi
    sleep 0.$(( RANDOM % 5 + 1 ))
  done
  die "cannot create database $name"
}

pg_newschema() {
  local dir=$1 name=$2 d
  d=$(pg_dir "$dir")
  [ -f "$d/port" ] || die "no PostgreSQL under $dir"
  case "$name" in *[!a-z0-9_]*|'') die "schema names are lower-case letters, digits and _" ;; esac
  as_pg "$pg_bin/psql" -q -h "$d" -p "$(cat "$d/port")" -U "$pg_user" -d corvane \
    -c "CREATE SCHEMA $name" >/dev/null || die "cannot create schema $name"
  echo "postgresql $(pg_conninfo "$d" corvane) options=-csearch_path=$name"
}

pg_stop() {
  local dir=$1 d
  [ -e "$dir/pg" ] || return 0
  d=$(pg_dir "$dir")
  if [ -f "$d/data/postmaster.pid" ]; then
    as_pg "$pg_bin/pg_ctl" -w -t 30 -D "$d/data" -m fast stop >/dev/null 2>&1 || true
  fi
  if [ -L "$dir/pg" ]; then
    rm -f "$dir/pg"
    case "$d" in /tmp/corvane-pg.*) rm -rf "$d" ;; esac
  fi
}

ceph_start() {
  local dir=$1 b fsid port1 port2 conf id uuid mon
  command -v ceph-mon >/dev/null || die "Ceph not installed (scripts/engines.sh install)"
  b="$dir/ceph"
  [ -e "$b/run/mon.a.pid" ] && die "a Ceph already runs under $dir"
  mkdir -p "$b/run" "$b/log"
  conf="$b/ceph.conf"
  for attempt in 1 2 3 4 5; do
    rm -rf "$b/mon.a" "$b/monmap" "$b/keyring"
    fsid=$(cat /proc/sys/kernel/random/uuid)
    port1=$(free_port)
    port2=$(free_port)
    mon="[v2:127.0.0.1:$port1,v1:127.0.0.1:$port2]"
    cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = $mon
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
ms client mode = crc
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
run dir = $b/run
admin socket = $b/run/\$name.asok
pid file = $b/run/\$name.pid
log file = $b/log/\$name.log
keyring = $b/keyring
mon data = $b/mon.\$id
osd data = $b/osd.\$id
mgr data = $b/mgr.\$id
osd objectstore = memstore
memstore device bytes = 4294967296
ms bind ipv4 = true
ms bind ipv6 = false
public addr = 127.0.0.1
EOF
    ceph-authtool --create-keyring "$b/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
    ceph-authtool "$b/keyring" --gen-key -n client.admin --cap mon 'allow *' \
      --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
    monmaptool --create --addv a "$mon" --fsid "$fsid" "$b/monmap" >/dev/null
    ceph-mon -c "$conf" --mkfs -i a --monmap "$b/monmap" --keyring "$b/keyring" 2>/dev/null
    if ceph-mon -c "$conf" -i a 2>>"$b/log/start.log" &&
        timeout 30 ceph -c "$conf" mon stat >/dev/null 2>&1; then
      break
    fi
    [ -f "$b/run/mon.a.pid" ] && kill "$(cat "$b/run/mon.a.pid")" 2>/dev/null || true
    [ "$attempt" -eq 5 ] && die "the Ceph monitor did not start (see $b/log)"
  done
  mkdir -p "$b/mgr.a"
  ceph-mgr -c "$conf" -i a
  uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(ceph -c "$conf" osd new "$uuid")
  mkdir -p "$b/osd.$id"
  ceph-osd -c "$conf" -i "$id" --mkfs --osd-uuid "$uuid" >/dev/null 2>&1
  ceph-osd -c "$conf" -i "$id" 2>>"$b/log/start.log"
  for _ in $(seq 1 120); do
    ceph -c "$conf" osd stat 2>/dev/null | grep -q '1 up' && break
    sleep 0.5
  done
  ceph -c "$conf" osd stat 2>/dev/null | grep -q '1 up' || die "the OSD did not come up"
  ceph -c "$conf" osd pool create corvane 8 >/dev/null 2>&1
  ceph -c "$conf" osd pool application enable corvane corvane >/dev/null 2>&1 || true
  # Ready when an object can be written and read back.
  for _ in $(seq 1 120); do
    if echo ready | timeout 10 rados -c "$conf" -p corvane put engines-ready - 2>/dev/null &&
        timeout 10 rados -c "$conf" -p corvane stat engines-ready >/dev/null 2>&1; then
      echo "ceph_conf $conf"
      return 0
    fi
    sleep 0.5
  done
  die "the pool does not take writes"
}

ceph_stop() {
  local b="$1/ceph" f pid
  [ -d "$b/run" ] || return 0
  # OSD and manager first, the monitor last.
  for f in "$b"/run/osd.*.pid "$b"/run/mgr.*.pid "$b"/run/mon.*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

case "${1:-}" in
  install) install_missing ;;
  port) free_port ;;
  pg)
    case "${2:-}" in
      start) [ $# -eq 3 ] || die "usage: pg start DIR"; pg_start "$3" ;;
      newdb) [ $# -eq 4 ] || die "usage: pg newdb DIR NAME"; pg_newdb "$3" "$4" ;;
      newschema) [ $# -eq 4 ] || die "usage: pg newschema DIR NAME"; pg_newschema "$3" "$4" ;;
      stop) pg_stop "$3" ;;
      fresh)
        [ $# -eq 3 ] || die "usage: pg fresh DIR"
        ceph_stop "$3"; pg_stop "$3"; rm -rf "$3"; pg_start "$3" ;;
      *) die "usage: pg start|newdb|fresh|stop DIR" ;;
    esac ;;
  ceph)
    case "${2:-}" in
      start) [ $# -eq 3 ] || die "usage: ceph start DIR"; ceph_start "$3" ;;
      stop) ceph_stop "$3" ;;
      *) die "usage: ceph start|stop DIR" ;;
    esac ;;
  stop) [ $# -eq 2 ] || die "usage: stop DIR"; ceph_stop "$2"; pg_stop "$2" ;;
  *) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
