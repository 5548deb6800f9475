#!/usr/bin/env bash
# Corvane against rsync (daemon mode) and unison (socket mode), all on 127.0.0.1, in one run:
#   1 initial sync of FILES files of 4 KiB in FOLDERS folders
#   2 initial sync of one BIG_MIB MiB file
#   3 re-sync after 1% scattered changes in that file (time, and bytes on the wire both ways,
#     counted by one relay in front of every server)
#   4 restart over the unchanged files until idle (rsync, unison: a no-op run)
#   5 latency of one small edit until the server holds it, and until a second daemon has it
#     (p50 and p90 over EDITS edits)
#   6 resident memory of the idle daemon over MEM_SMALL and MEM_LARGE files, and its CPU time
#     for the initial scan of MEM_LARGE files
#   7 a second daemon (rsync, unison: a pull) with an empty folder downloads the tree of 1
#   8 initial sync of MANY files of 1 KiB in MANY/100 folders, and its time per file against
#     that of 1 (does the cost stay linear?)
# Every daemon's UI (played by sync_driver) reads each report until the daemon closes it, as a
# UI written from the notification protocol may: reports must not bound the throughput.
# Each timed scenario runs REPS times; the table shows the median and the spread (min-max) and
# Corvane's ratio to each peer (its figure divided by the peer's: below 1 is faster).
#
# usage: bench/sync.sh [--quick] [--reps N] [--keep] [--no-build]  (BUILD_DIR defaults to build)
#   --quick  a smaller run (about two minutes); --keep leaves the work directory behind;
#   --no-build uses the programs already in BUILD_DIR as they are.
#   The sizes can be set one by one: FILES, FOLDERS, BIG_MIB, EDITS, MEM_SMALL, MEM_LARGE, MANY.
#   SCENARIOS picks scenarios (e.g. SCENARIOS=1 or SCENARIOS=2,3; default all); 4 and 7 run 1
#   first and 3 runs 2 first, untimed unless picked too.
# Corvane's half needs corvane-server and corvane-daemon; without the daemon it is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0 reps=3 keep=0 no_build=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --keep) keep=1 ;;
    --no-build) no_build=1 ;;
    *) echo "usage: bench/sync.sh [--quick] [--reps N] [--keep] [--no-build]" >&2; exit 2 ;;
  esac
  shift
done
if [ $quick = 1 ]; then
  files=200 folders=10 big_mib=16 edits=5 mem_small=200 mem_large=1000 many=1000
  [ "$reps" = 3 ] && reps=2
else
  files=10000 folders=100 big_mib=1024 edits=20 mem_small=10000 mem_large=100000 many=100000
fi
files=${FILES:-$files} folders=${FOLDERS:-$folders} big_mib=${BIG_MIB:-$big_mib}
edits=${EDITS:-$edits} mem_small=${MEM_SMALL:-$mem_small} mem_large=${MEM_LARGE:-$mem_large}
many=${MANY:-$many}
many_folders=$(( many / 100 > 0 ? many / 100 : 1 ))
scenarios=,${SCENARIOS:-1,2,3,4,5,6,7,8},
want() { [[ $scenarios == *",$1,"* ]]; }
# Scenarios 4 and 7 start from the tree of 1, and 3 changes the file of 2.
want_tree() { want 1 || want 4 || want 7; }
want_big() { want 2 || want 3; }

# --- tools and programs ---------------------------------------------------------------------
for pkg in rsync unison; do
  command -v $pkg >/dev/null || apt-get install -y $pkg >/dev/null
done
build=${BUILD_DIR:-build}
if [ $no_build = 0 ]; then
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=ON >/dev/null
  targets="corvane-server sync_files sync_driver"
  known_targets=$(cmake --build "$build" --target help)
  grep -q '^corvane-daemon:' <<<"$known_targets" && targets="$targets corvane-daemon"
  cmake --build "$build" --target $targets >/dev/null
fi
files_bin=$build/bench/sync/sync_files
driver=$build/bench/sync/sync_driver
server_bin=$build/server/corvane-server
daemon_bin=$(find "$build" -name corvane-daemon -type f -perm -u+x | head -n 1)
have_daemon=0
[ -n "$daemon_bin" ] && have_daemon=1

work=$(mktemp -d /tmp/corvane-bench-sync.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ $keep = 1 ] && echo "work directory: $work" || rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }'; }
# A loopback port nobody listens on.
# Ports are drawn below the kernel's range for outgoing connections: a port that one of those
# holds passes the connect check below and still cannot be bound.
ephemeral_low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((10000 + RANDOM % (ephemeral_low > 12000 ? ephemeral_low - 10000 : 2000)))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
  done
  return 1
}
# wait_for SECONDS COMMAND...: polls COMMAND every 20 ms; fails after SECONDS.
wait_for() {
  local limit=$1; shift
  local end
  end=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
  until "$@"; do
    if awk -v n="$(now)" -v e="$end" 'BEGIN { exit !(n > e) }'; then
      echo "bench/sync: gave up after ${limit}s waiting for: $*" >&2
      return 1
    fi
    sleep 0.02
  done
}
count_files() { find "$1" -type f -not -path '*/.Obranvel*' 2>/dev/null | wc -l; }
has_files() { [ "$(count_files "$1")" -ge "$2" ]; }
# The relay's totals so far, once it has written what it counted until now (whole numbers:
# mawk prints a sum past 2^31 in exponent form).
relay_bytes() { sleep 0.2; awk '{ printf "%.0f\n", $1 + $2 }' "$1"; }

declare -A results  # "scenario|tool" -> space-separated values
add() { want "${1:0:1}" && results["$1|$2"]="${results["$1|$2"]:-} $3"; return 0; }

# --- data -----------------------------------------------------------------------------------
echo "bench/sync: $files files, ${big_mib} MiB, $many small files, $reps repetitions, work in $work" >&2
mkdir -p "$work/data"
"$files_bin" tree "$work/data/tree" "$files" "$folders" 4096 1
want 8 && "$files_bin" tree "$work/data/many" "$many" "$many_folders" 1024 4
if want_big; then
  "$files_bin" big "$work/data/big.bin" "$big_mib" 2
  # Copies keep this older time, so the in-place edits of scenario 3 always change the mtime:
  # a peer that checks size and mtime (rsync, unison) would otherwise skip an edit made within
  # the same second as the copy, and move next to nothing.
  touch -d '1 hour ago' "$work/data/big.bin"
fi

# --- rsync: a daemon on loopback behind the counting relay ----------------------------------
rsync_port=$(free_port)
mkdir -p "$work/rsync"
cat >"$work/rsync/rsyncd.conf" <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
pid file = $work/rsync/rsyncd.pid
[dst]
  path = $work/rsync/dst
  read only = no
EOF
mkdir -p "$work/rsync/dst"
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" \
  --config="$work/rsync/rsyncd.conf" 2>"$work/rsync/daemon.err" &
pids+=($!)
rsync_relay=$(free_port)
"$files_bin" relay "$rsync_relay" "$rsync_port" "$work/rsync/bytes" &
pids+=($!)
wait_for 10 test -s "$work/rsync/bytes"
rsync_url="rsync://127.0.0.1:$rsync_relay/dst"

rsync_runs() {
  local t src=$work/rsync/src b0
  for r in $(seq 1 "$reps"); do
    rm -rf "$src" "$work/rsync/dst"/* && mkdir -p "$src"
    if want_tree; then
      cp -a "$work/data/tree" "$src/tree"
      t=$(now); rsync -a "$src/tree/" "$rsync_url/tree/"; add 1 rsync "$(since "$t")"
      t=$(now); rsync -a "$src/tree/" "$rsync_url/tree/"; add 4 rsync "$(since "$t")"
      rm -rf "$work/rsync/pull"
      t=$(now); rsync -a "$rsync_url/tree/" "$work/rsync/pull/"; add 7 rsync "$(since "$t")"
    fi
    if want 8; then
      cp -a "$work/data/many" "$src/many"
      t=$(now); rsync -a "$src/many/" "$rsync_url/many/"; add 8 rsync "$(since "$t")"
    fi
    want_big || continue
    cp -p "$work/data/big.bin" "$src/big.bin"
    t=$(now); rsync -a "$src/big.bin" "$rsync_url/"; add 2 rsync "$(since "$t")"
    "$files_bin" scatter "$src/big.bin" 1 "$((10 + r))"
    b0=$(relay_bytes "$work/rsync/bytes")
    t=$(now); rsync -a "$src/big.bin" "$rsync_url/"; add 3 rsync "$(since "$t")"
    add 3b rsync "$(( $(relay_bytes "$work/rsync/bytes") - b0 ))"
  done
}

# --- unison: a socket-mode server on loopback behind the relay ------------------------------
unison_port=$(free_port)
mkdir -p "$work/unison/server-home" "$work/unison/client-home" "$work/unison/dst"
UNISON="$work/unison/server-home" unison -socket "$unison_port" -listen 127.0.0.1 \
  >"$work/unison/server.log" 2>&1 &
pids+=($!)
unison_relay=$(free_port)
"$files_bin" relay "$unison_relay" "$unison_port" "$work/unison/bytes" &
pids+=($!)
wait_for 10 test -s "$work/unison/bytes"
unison_sync() {  # unison_sync LOCAL_DIR NAME: one batch sync of LOCAL_DIR with dst/NAME
  local rc=0
  mkdir -p "$work/unison/dst/$2"
  UNISON="$work/unison/client-home" unison "$1" \
    "socket://127.0.0.1:$unison_relay/$work/unison/dst/$2" \
    -batch -silent -times -perms 0 -confirmbigdel=false >"$work/unison/last.log" 2>&1 || rc=$?
  if [ $rc != 0 ]; then
    echo "bench/sync: unison ended with $rc; its figure is left out:" >&2
    tail -n 3 "$work/unison/last.log" >&2
  fi
  return $rc
}
unison_runs() {
  local t src=$work/unison/src b0
  for r in $(seq 1 "$reps"); do
    # Fresh archives on both sides: a first sync, not a re-sync.
    rm -rf "$src" "$work/unison/dst"/* "$work/unison/client-home"/* \
      "$work/unison/server-home"/* && mkdir -p "$src"
    if want_tree; then
      cp -a "$work/data/tree" "$src/tree"
      t=$(now); unison_sync "$src/tree" tree && add 1 unison "$(since "$t")"
      t=$(now); unison_sync "$src/tree" tree && add 4 unison "$(since "$t")"
      rm -rf "$work/unison/pull" && mkdir -p "$work/unison/pull"
      t=$(now); unison_sync "$work/unison/pull" tree && add 7 unison "$(since "$t")"
    fi
    if want 8; then
      cp -a "$work/data/many" "$src/many"
      t=$(now); unison_sync "$src/many" many && add 8 unison "$(since "$t")"
    fi
    want_big || continue
    mkdir -p "$src/big" && cp -p "$work/data/big.bin" "$src/big/big.bin"
    t=$(now); unison_sync "$src/big" big && add 2 unison "$(since "$t")"
    "$files_bin" scatter "$src/big/big.bin" 1 "$((10 + r))"
    b0=$(relay_bytes "$work/unison/bytes")
    t=$(now)
    if unison_sync "$src/big" big; then
      add 3 unison "$(since "$t")"
      add 3b unison "$(( $(relay_bytes "$work/unison/bytes") - b0 ))"
    fi
  done
}

# --- Corvane: corvane-server behind the relay, corvane-daemon driven by sync_driver ---------
start_server() {
  local root=$work/corvane/server
  mkdir -p "$root"
  (umask 077 && openssl rand -hex 16 >"$root/sessions")
  # A view of its own for every repetition and every later scenario: each starts empty.
  printf 'sessions_file = "%s"\nviews = %s\n' "$root/sessions" "$(seq -s, 1 30)" >"$root/server.conf"
  "$server_bin" --root "$root/store" --config "$root/server.conf" --port 0 \
    >"$root/stdout" 2>"$root/stderr" &
  pids+=($!)
  wait_for 20 grep -q '^listening on' "$root/stdout"
  server_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$root/stdout")
  server_relay=$(free_port)
  "$files_bin" relay "$server_relay" "$server_port" "$root/bytes" &
  pids+=($!)
  wait_for 10 test -s "$root/bytes"
  token=$(cat "$root/sessions")
}
view_dir() { echo "$work/corvane/server/store/views/$1"; }

# prepare_daemon NAME: the daemon's configuration and its UI (played by sync_driver); neither
# is part of the daemon's start, so scenario 4's clock starts after them.
prepare_daemon() {
  local name=$1 d=$work/corvane/$1
  mkdir -p "$d/conf/conf"
  printf '[Version]\nmajor = 1\nminor = 0\n' >"$d/system.filter"
  cp "$d/system.filter" "$d/conf/conf/blacklist.filter"
  printf '[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = "*"\n' >"$d/conf/conf/whitelist.filter"
  # The server event puller's pass lines tell when the daemon has asked the server (launch_daemon).
  printf 'syncer_debug = 7\n' >"$d/daemon.debug"
  rm -f "$d/ui.port" "$d/ui.port.daemon" "$d"/daemon.log*
  "$driver" ui "$d/ui.port" &
  pids+=($!)
  wait_for 10 test -s "$d/ui.port"
  cat >"$d/daemon.conf" <<EOF
db_path = $d/db.sqlite
fstat_db_path = $d/fstat.sqlite
filter_db_path = $d/filter.sqlite
system_filter_path = $d/system.filter
pid_file_path = $d/daemon.pid
log_file_path = $d/daemon.log
log_level_file_path = $d/daemon.debug
socket_path = $d/socket
ui_sock_path = $d/ui-socket
ui_port = $(cat "$d/ui.port")
worker_count = 4
EOF
}
# launch_daemon NAME SESSION VIEW FOLDER [SECONDS]: starts the prepared daemon syncing FOLDER
# with VIEW (link, link_connection, add_session, resume); sets ctl_NAME and pid_NAME. With
# SECONDS it then waits (at most that long) until the daemon is idle after a pull, and sets
# t_NAME to the seconds from its start until then: sync_driver does it all in one process,
# timed from just before the daemon's fork until the first idle answer (no pending event, no
# running rescan, no transfer; every answer of the next 50 ms idle too) after the server event
# puller has logged a pass that found the server holding nothing new since the daemon started
# ("all session is uptodate"): the daemon has compared its folder with its records and asked
# the server, as a no-op run of the peers compares both sides.
launch_daemon() {
  local name=$1 sess=$2 view=$3 folder=$4 d=$work/corvane/$1 out pid ctl secs
  mkdir -p "$folder"
  out=$("$driver" launch "$d" "$server_relay" "$token" "$sess" "$view" "$folder" "${5:-0}" \
    "$daemon_bin") || return 1
  read -r pid ctl secs <<<"$out"
  pids+=($pid)
  printf -v "ctl_$name" '%s' "$ctl"
  printf -v "pid_$name" '%s' "$pid"
  printf -v "t_$name" '%s' "$secs"
}
start_daemon() { prepare_daemon "$1" && launch_daemon "$@"; }
uptodate_count() { cat "$work/corvane/$1"/daemon.log* 2>/dev/null | grep -c 'all session is uptodate' || true; }
uptodate_after() { [ "$(uptodate_count "$1")" -gt "$2" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
stop_daemon() {  # stop_daemon NAME: "stop", and a kill when it is not gone within 20 s
  local ctl_var=ctl_$1 pid_var=pid_$1
  "$driver" stop "${!ctl_var}" 2>/dev/null || true  # the daemon may end before it answers
  wait_for 20 gone "${!pid_var}" || kill "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
}
cpu_seconds() {  # user + system time of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}
rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
same_inode_gone() { [ "$(stat -c %i "$1" 2>/dev/null)" != "$2" ]; }
file_is() { cmp -s "$1" "$2"; }
# same_content SERVER_COPY SOURCE: a run whose result differs from its source counts for nothing.
same_content() {
  file_is "$1" "$2" || { echo "bench/sync: $1 differs from $2" >&2; exit 1; }
}

corvane_runs() {
  local t b0 ino r folder view_dir n0
  for r in $(seq 1 "$reps"); do
    folder=$work/corvane/folder$r view_dir=$(view_dir "$r")
    rm -rf "$work/corvane/a" && mkdir -p "$folder"
    start_daemon a "$r" "$r" "$folder"
    "$driver" idle "$ctl_a" 60
    # 1: the tree appears in the folder with one rename; done when the server holds it all
    # and the daemon is idle.
    want_tree && {
    cp -a "$work/data/tree" "$work/corvane/staged-tree"
    t=$(now); mv "$work/corvane/staged-tree" "$folder/tree"
    wait_for 3600 has_files "$view_dir/tree" "$files"
    "$driver" idle "$ctl_a" 3600; add 1 corvane "$(since "$t")"
    }
    # 7: a second daemon with an empty folder joins the view; done when it holds every file
    # and is idle.
    want 7 && {
    rm -rf "$work/corvane/b" "$work/corvane/pull$r"
    prepare_daemon b
    t=$(now)
    launch_daemon b "$((100 + r))" "$r" "$work/corvane/pull$r"
    wait_for 3600 has_files "$work/corvane/pull$r/tree" "$files"
    "$driver" idle "$ctl_b" 3600; add 7 corvane "$(since "$t")"
    diff -r "$work/data/tree" "$work/corvane/pull$r/tree" >/dev/null ||
      { echo "bench/sync: the downloaded tree differs" >&2; exit 1; }
    stop_daemon b
    }
    # 4: restart over the unchanged files until idle. The daemon is first let catch up as it
    # would while it runs on: its server event puller ends a pass that finds nothing new (its
    # own uploads coming back), so the restart does not re-pull the initial sync's echoes.
    want 4 && {
    n0=$(uptodate_count a)
    wait_for 120 uptodate_after a "$n0" || echo "bench/sync: the puller did not catch up" >&2
    stop_daemon a
    b0=$(relay_bytes "$work/corvane/server/bytes")
    prepare_daemon a
    launch_daemon a "$r" "$r" "$folder" 3600
    add 4 corvane "$t_a"
    # The pull lists the daemon's own last uploads (about 200 bytes each); contents would be
    # 4 KiB a file.
    b0=$(( $(relay_bytes "$work/corvane/server/bytes") - b0 ))
    [ "$b0" -lt $((files * 2048)) ] ||
      echo "bench/sync: the restart moved $b0 bytes: file contents?" >&2
    }
    # 2: the big file.
    want_big && {
    cp -p "$work/data/big.bin" "$work/corvane/staged-big"
    # The server places a file only whole and verified (by one rename), so its name appearing
    # is the end on the server's side; the bytes are compared after the clock has stopped
    # (comparing 2 GiB in the timed loop cost 1.3 to 2 s of scenario 2's time).
    t=$(now); mv "$work/corvane/staged-big" "$folder/big.bin"
    wait_for 3600 test -e "$view_dir/big.bin"
    "$driver" idle "$ctl_a" 3600; add 2 corvane "$(since "$t")"
    same_content "$view_dir/big.bin" "$work/data/big.bin"
    # 3: 1% scattered changes in place.
    ino=$(stat -c %i "$view_dir/big.bin")
    b0=$(relay_bytes "$work/corvane/server/bytes")
    "$files_bin" scatter "$folder/big.bin" 1 "$((10 + r))"
    t=$(now)
    wait_for 3600 same_inode_gone "$view_dir/big.bin" "$ino"
    "$driver" idle "$ctl_a" 3600; add 3 corvane "$(since "$t")"
    same_content "$view_dir/big.bin" "$folder/big.bin"
    add 3b corvane "$(( $(relay_bytes "$work/corvane/server/bytes") - b0 ))"
    }
    stop_daemon a
  done
}

# 8: many small files, each repetition into a view of its own.
corvane_many() {
  local t r folder view
  for r in $(seq 1 "$reps"); do
    view=$((10 + r)) folder=$work/corvane/many$r
    rm -rf "$work/corvane/a" "$folder" && mkdir -p "$folder"
    start_daemon a "$((200 + r))" "$view" "$folder"
    "$driver" idle "$ctl_a" 60
    cp -a "$work/data/many" "$work/corvane/staged-many"
    t=$(now); mv "$work/corvane/staged-many" "$folder/many"
    wait_for 7200 has_files "$(view_dir "$view")/many" "$many"
    "$driver" idle "$ctl_a" 7200; add 8 corvane "$(since "$t")"
    stop_daemon a
  done
}

corvane_latency() {
  local i t folder=$work/corvane/edit-a other=$work/corvane/edit-b view_dir
  view_dir=$(view_dir 20)
  rm -rf "$work/corvane/a" "$work/corvane/b"
  start_daemon a 20 20 "$folder"
  start_daemon b 21 20 "$other"
  mkdir -p "$folder/edits"
  echo start >"$folder/edits/note.txt"
  wait_for 600 file_is "$other/edits/note.txt" "$folder/edits/note.txt"
  for i in $(seq 1 "$edits"); do
    "$driver" idle "$ctl_a" 600; "$driver" idle "$ctl_b" 600
    # A user's edit comes at any moment of the daemons' polling: the pauses before the edits
    # spread evenly over 0-6 s (longer than the longest poll, the puller's 5 s), instead of
    # each edit following the last one's arrival, which would always meet the same moment.
    sleep "$(awk -v i="$i" 'BEGIN { x = i * 0.6180339887; printf "%.3f", (x - int(x)) * 6 }')"
    t=$(now)
    echo "edit $i" >>"$folder/edits/note.txt"
    wait_for 60 file_is "$view_dir/edits/note.txt" "$folder/edits/note.txt" && add 5s corvane "$(since "$t")"
    wait_for 60 file_is "$other/edits/note.txt" "$folder/edits/note.txt" && add 5d corvane "$(since "$t")"
  done
  stop_daemon b
  stop_daemon a
}

# 6: after the first sync of the folder, a restart: the scan of the known files (its CPU
# time) and then the idle daemon's resident memory.
corvane_memory() {
  local n folder view=24
  for n in "$mem_small" "$mem_large"; do
    view=$((view + 1))
    folder=$work/corvane/m$n
    rm -rf "$folder"
    "$files_bin" tree "$folder" "$n" $(( n / 100 > 0 ? n / 100 : 1 )) 16 3
    rm -rf "$work/corvane/m"
    start_daemon m "$n" "$view" "$folder"
    "$driver" idle "$ctl_m" 7200
    # Caught up first, as in 4: otherwise the restart re-pulls the initial sync's echoes and
    # its CPU time is that of the pulls, not of the scan.
    n0=$(uptodate_count m)
    wait_for 1800 uptodate_after m "$n0" || echo "bench/sync: the puller did not catch up" >&2
    stop_daemon m
    start_daemon m "$n" "$view" "$folder" 7200
    [ "$n" = "$mem_large" ] && add 6c corvane "$(cpu_seconds "$pid_m")"
    sleep 2
    add "6m$n" corvane "$(rss_mb "$pid_m")"
    stop_daemon m
  done
}

rsync_runs
unison_runs
if [ $have_daemon = 1 ]; then
  start_server  # one server for every scenario run (views keep them apart)
  { want_tree || want_big; } && corvane_runs
  want 8 && corvane_many
  want 5 && corvane_latency
  want 6 && corvane_memory
else
  echo "bench/sync: corvane-daemon is not built; Corvane's column stays empty" >&2
fi

# --- the table --------------------------------------------------------------------------------
# stats VALUES...: "median min max" (lower median for an even count).
stats() {
  [ $# -eq 0 ] && { echo "- - -"; return; }
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
# percentile P VALUES...
percentile() {
  local p=$1; shift
  [ $# -eq 0 ] && { echo "-"; return; }
  printf '%s\n' "$@" | sort -g | awk -v p="$p" '{ v[NR] = $1 } END {
    i = int(p * NR + 0.999999); if (i < 1) i = 1; print v[i] }'
}
cell() {  # cell SCENARIO TOOL: "median (min-max)"
  local s
  read -r -a s <<<"$(stats ${results["$1|$2"]:-})"
  [ "${s[0]}" = - ] && { echo "-"; return; }
  echo "${s[0]} (${s[1]}-${s[2]})"
}
ratio() {  # ratio SCENARIO PEER
  local a b
  a=$(stats ${results["$1|corvane"]:-} | cut -d' ' -f1)
  b=$(stats ${results["$1|$2"]:-} | cut -d' ' -f1)
  awk -v a="$a" -v b="$b" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2fx\n", a / b }'
}
row() {  # row SCENARIO LABEL
  printf '| %s | %s | %s | %s | %s | %s |\n' "$2" "$(cell "$1" corvane)" "$(cell "$1" rsync)" \
    "$(cell "$1" unison)" "$(ratio "$1" rsync)" "$(ratio "$1" unison)"
}

echo
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
  "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM," \
  "$(df -T "$work" | awk 'NR == 2 { print $2 }') on $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rsync $(rsync --version | awk 'NR == 1 { print $3 }'), unison $(unison -version | awk '{ print $3 }');" \
  "$files files, ${big_mib} MiB, $reps repetitions; median (min-max)"
echo
echo "| Scenario | Corvane | rsync | unison | Corvane/rsync | Corvane/unison |"
echo "|---|---|---|---|---|---|"
row 1 "1. initial sync, $files x 4 KiB (s)"
row 2 "2. initial sync, ${big_mib} MiB file (s)"
row 3 "3. re-sync after 1% changes (s)"
row 3b "3. bytes on the wire, both ways"
row 4 "4. restart / no-op run (s)"
c5s=${results["5s|corvane"]:-} c5d=${results["5d|corvane"]:-}
printf '| 5. small edit to the server, p50 / p90 (s) | %s / %s | - | - | - | - |\n' \
  "$(percentile 0.5 $c5s)" "$(percentile 0.9 $c5s)"
printf '| 5. small edit to a second daemon, p50 / p90 (s) | %s / %s | - | - | - | - |\n' \
  "$(percentile 0.5 $c5d)" "$(percentile 0.9 $c5d)"
printf '| 6. idle resident memory, %s files (MB) | %s | - | - | - | - |\n' "$mem_small" \
  "$(cell "6m$mem_small" corvane)"
printf '| 6. idle resident memory, %s files (MB) | %s | - | - | - | - |\n' "$mem_large" \
  "$(cell "6m$mem_large" corvane)"
printf '| 6. CPU time of the start-up scan, %s files (s) | %s | - | - | - | - |\n' "$mem_large" \
  "$(cell 6c corvane)"
row 7 "7. second daemon / pull downloads the tree (s)"
row 8 "8. initial sync, $many x 1 KiB (s)"
# Time per file at 8 against that at 1: 1.0 when the cost per file stays the same.
per_file=$(awk -v a="$(stats ${results["8|corvane"]:-} | cut -d' ' -f1)" \
  -v b="$(stats ${results["1|corvane"]:-} | cut -d' ' -f1)" -v m="$many" -v f="$files" \
  'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2fx\n", (a / m) / (b / f) }')
printf '| 8. Corvane time per file, %s against %s files | %s | - | - | - | - |\n' "$many" "$files" "$per_file"
