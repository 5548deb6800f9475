#!/usr/bin/env bash
# The package round trip (CI): builds the Debian package (scripts/package.sh, reusing the built
# tree), installs it with dpkg -i, runs `corvanectl --help` and a short sync between the
# installed corvanectl/corvane-daemon and the installed corvane-server (run as its own user),
# then removes it with dpkg --purge and checks that nothing of it is left. Needs root; refuses
# to run when a corvane package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (dpkg -i)" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-test: a corvane package is installed already; not touching it" >&2
  exit 2
fi

deb=$(scripts/package.sh | tail -1)
echo "package-test: $deb ($(du -k "$deb" | cut -f1) KiB)"

work=$(mktemp -d)
server_pid=""
ctl_pid=""
cleanup() {
  [ -n "$ctl_pid" ] && kill "$ctl_pid" 2>/dev/null && wait "$ctl_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q installed; then
    dpkg --purge corvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the system holds before, to compare after the purge.
snapshot() {
  find /usr /etc /var/lib /opt -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/systemd \) -prune -o -print \
    2>/dev/null | sort
}
snapshot >"$work/before"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }

fail() { echo "package-test: $*" >&2; exit 1; }
for f in /usr/bin/corvane-server /usr/bin/corvane-daemon /usr/bin/corvanectl \
         /usr/share/man/man1/corvane-server.1 /usr/share/man/man1/corvane-daemon.1 \
         /usr/share/man/man1/corvanectl.1 /usr/share/bash-completion/completions/corvanectl \
         /usr/lib/systemd/system/corvane-server.service /usr/lib/systemd/user/corvanectl.service \
         /etc/corvane/server.conf; do
  [ -e "$f" ] || fail "missing after install: $f"
done
grep -q '^User=corvane-server$' /usr/lib/systemd/system/corvane-server.service ||
  fail "the system unit does not run as corvane-server"
grep -q 'ExecStart=/usr/bin/corvane-server --root /var/lib/corvane-server --config /etc/corvane/server.conf' \
  /usr/lib/systemd/system/corvane-server.service || fail "the system unit's command line"
id corvane-server >/dev/null || fail "no corvane-server user"
[ "$(stat -c %U /var/lib/corvane-server)" = corvane-server ] || fail "/var/lib/corvane-server owner"

/usr/bin/corvanectl --help >"$work/help.txt" || fail "corvanectl --help"
grep -q sync "$work/help.txt" || fail "corvanectl --help says nothing of sync"

# The server as the unit runs it (its user, its store, its settings), on a free port.
as_server() { setpriv --reuid=corvane-server --regid=corvane-server --init-groups "$@"; }
token=$(as_server /usr/bin/corvane-server --root /var/lib/corvane-server \
  --config /etc/corvane/server.conf token add --views 1 --label ci 2>/dev/null)
[ ${#token} -eq 32 ] || fail "token add printed no token"
# setpriv execs the server, so $! is the server itself (a shell function would put a subshell
# in between).
setpriv --reuid=corvane-server --regid=corvane-server --init-groups /usr/bin/corvane-server \
  --root /var/lib/corvane-server --config /etc/corvane/server.conf --port 0 \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
line=""
for _ in $(seq 1 60); do
  line=$(head -n 1 "$work/server.out")
  [ -n "$line" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$line" ] || fail "the installed server did not start: $(cat "$work/server.err")"
port=${line##*:}

export HOME="$work/home"
mkdir -p "$HOME" "$work/folder"
printf '%s\n' "$token" >"$work/token"
chmod 600 "$work/token"
echo "made by the package round trip" >"$work/folder/hello.txt"
/usr/bin/corvanectl sync "$work/folder" --server "127.0.0.1:$port" --token-file "$work/token" \
  >"$work/ctl.out" 2>&1 &
ctl_pid=$!
arrived=/var/lib/corvane-server/views/1/hello.txt
for _ in $(seq 1 120); do
  [ -f "$arrived" ] && cmp -s "$arrived" "$work/folder/hello.txt" && break
  kill -0 "$ctl_pid" 2>/dev/null || break
  sleep 0.5
done
cmp -s "$arrived" "$work/folder/hello.txt" || { cat "$work/ctl.out" >&2; fail "the file did not reach the server"; }
echo "package-test: synced hello.txt through the installed programs"
kill -TERM "$ctl_pid"
wait "$ctl_pid" || fail "corvanectl did not stop cleanly: $(cat "$work/ctl.out")"
ctl_pid=""
kill -TERM "$server_pid"
wait "$server_pid" || fail "the server did not stop cleanly: $(cat "$work/server.err")"
server_pid=""

dpkg --purge corvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
if id corvane-server >/dev/null 2>&1 || getent group corvane-server >/dev/null; then
  fail "the corvane-server user or group is left"
fi
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
  cat "$work/left" >&2
  fail "the purge left the lines above behind"
fi
echo "package-test: installed, synced and purged; nothing left"
