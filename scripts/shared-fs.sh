#!/usr/bin/env bash
# shared-fs.sh: two nodes of a board that mount one shared file system, on
# this machine, for the tests of locks and sharing across machines.
#
# A single-brick GlusterFS volume is served from a network namespace of its
# own (the server); two more namespaces (the nodes a and b) each mount it
# with the FUSE client. The namespaces are joined by veth pairs on a bridge
# inside the server's namespace: no traffic reaches the host's interfaces.
# The mounts themselves are in the host's mount namespace, so any process
# here reads and writes through STATE_DIR/a and STATE_DIR/b; only the
# network traffic of each mount goes through its node's link.
#
#   shared-fs.sh check            whether this machine can run the rig, in one
#                                 line; exit 0 when it can, 77 when it cannot
#   shared-fs.sh up STATE_DIR     installs what is missing, starts the server,
#                                 mounts STATE_DIR/a and STATE_DIR/b, writes
#                                 STATE_DIR/env (sourceable NAME=value lines)
#   shared-fs.sh down STATE_DIR   unmounts, stops what up started (by pid),
#                                 deletes the namespaces and STATE_DIR; safe
#                                 to run twice and after a failed up
#   shared-fs.sh cut STATE_DIR a|b   takes the node's link down
#   shared-fs.sh heal STATE_DIR a|b  brings it back and waits until the
#                                    node's mount answers again
#   shared-fs.sh run CMD...       up in a new temporary STATE_DIR, CMD with
#                                 the env exported, then down whatever
#                                 happens; exits with CMD's status
#   shared-fs.sh selftest [CMD...]   run of the rig's own checks (a file
#                                 written through a is read through b, an
#                                 open-file-description lock taken through a
#                                 is refused through b, cut and heal), then
#                                 CMD, if given, in the same rig
#
# STATE_DIR/env holds ZFX_SHARED_A and ZFX_SHARED_B (the mount points),
# ZFX_SHARED_CUT_A, ZFX_SHARED_HEAL_A, ZFX_SHARED_CUT_B, ZFX_SHARED_HEAL_B
# (shell commands), ZFX_SHARED_LOCK_TIMEOUT (seconds after which the server
# gives up on a node cut off, and so drops its locks), ZFX_SHARED_SERVER (the
# server's address), ZFX_SHARED_NETNS_A and ZFX_SHARED_NETNS_B (the nodes'
# network namespaces, for nsenter --net=/run/netns/NAME) and the pids of
# the processes up started (ZFX_SHARED_PIDS, and one variable each).
#
# Environment: ZFX_SHARED_TMP (where run and selftest make STATE_DIR,
# default TMPDIR or /tmp), ZFX_SHARED_LOCK_TIMEOUT (the volume's
# network.ping-timeout, default 42 s, the file system's own),
# ZFX_SHARED_SELFTEST_LONG=1 (selftest also shows that a node cut off loses
# its locks to the other node, and that its open file fails once it is back:
# about a minute more).
#
# While a node is cut, a read or write through its mount blocks, and cannot
# be killed, until the server is given up on (ZFX_SHARED_LOCK_TIMEOUT) and
# then fails; heal brings the mount back.
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
server_addr=10.201.0.1
declare -A node_addr=([a]=10.201.0.2 [b]=10.201.0.3)
host_trees=(/var/lib/glusterd /var/log/glusterfs /var/run/gluster)

say() { echo "shared-fs: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# wait_until SECONDS CMD...: runs CMD every 0.2 s until it succeeds; fails
# when SECONDS have passed without.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f\n", b - a }'; }

# The mount points under a folder, read from the kernel's table rather than
# from the mounts (a mount whose server is cut off blocks whoever looks).
mounts_under() {
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo
}
is_mounted() { awk -v d="$1" '$5 == d { found = 1 } END { exit !found }' /proc/self/mountinfo; }
fuse_minor() { awk -v d="$1" '$5 == d { split($3, m, ":"); print m[2] }' /proc/self/mountinfo; }

# --- check ----------------------------------------------------------------

have_gluster() { command -v glusterd >/dev/null && command -v gluster >/dev/null && command -v glusterfs >/dev/null; }

# Prints why this machine cannot run the rig and fails, or prints what it
# will use.
can_run() {
  if [ "$(uname -s)" != Linux ]; then
    echo "not Linux"
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root (network namespaces and FUSE mounts need root)"
    return 1
  fi
  if [ ! -c /dev/fuse ]; then
    echo "no /dev/fuse"
    return 1
  fi
  local c
  for c in ip nsenter unshare; do
    if ! command -v "$c" >/dev/null; then
      echo "no $c command (iproute2, util-linux)"
      return 1
    fi
  done
  if ! unshare --net true 2>/dev/null; then
    echo "cannot make network namespaces here"
    return 1
  fi
  if have_gluster; then
    echo "root, /dev/fuse, ip, nsenter, $(glusterfs --version | head -n 1)"
  elif command -v apt-get >/dev/null; then
    echo "root, /dev/fuse, ip, nsenter; glusterfs-server and glusterfs-client to be installed with apt-get"
  else
    echo "no GlusterFS (glusterfs-server, glusterfs-client) and no apt-get to install it"
    return 1
  fi
}

check() {
  local line
  if line=$(can_run); then
    echo "can run the rig: $line"
  else
    echo "cannot run the rig: $line"
    exit 77
  fi
}

install_missing() {
  have_gluster && return 0
  say "installing glusterfs-server glusterfs-client"
  apt-get update -q >&2 || die "apt-get update failed: the package registry cannot be reached"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q glusterfs-server glusterfs-client >&2 ||
    die "apt-get install glusterfs-server glusterfs-client failed"
  have_gluster || die "glusterd, gluster or glusterfs still missing after the install"
}

# --- up -------------------------------------------------------------------

# rec NAME VALUE: a line of STATE_DIR/state, which down reads back; written
# as each thing is made, so that down undoes a failed up too.
rec() { printf '%s=%q\n' "$1" "$2" >>"$dir/state"; }

in_ns() {  # namespace, command...
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" "$@"
}
gl() { in_ns "$ns_s" gluster --mode=script --glusterd-sock="$dir/run/glusterd.socket" --log-file="$dir/log/cli.log" "$@"; }

# The value of an option (-S, -l) on a running process's command line.
arg_of() {  # pid option
  tr '\0' '\n' <"/proc/$1/cmdline" | awk -v o="$2" 'take { print; exit } $0 == o { take = 1 }'
}

up_steps() {
  local prefix=zfxsfs-$$- n started=$EPOCHREALTIME
  mkdir -p "$dir"/{a,b,brick,gd,run,log}
  rec prefix "$prefix"
  if mountpoint -q /run/netns 2>/dev/null; then rec netns_mount_was 1; else rec netns_mount_was 0; fi
  # What glusterd and its brick leave in the host's own folders: down
  # removes what was not there before.
  find "${host_trees[@]}" 2>/dev/null | sort >"$dir/host-before" || true

  ns_s=${prefix}s
  for n in s a b; do
    rec "ns_$n" "$prefix$n"
    ip netns add "$prefix$n"
    ip -n "$prefix$n" link set lo up
  done
  ip -n "$ns_s" link add br0 type bridge
  ip -n "$ns_s" addr add "$server_addr/24" dev br0
  ip -n "$ns_s" link set br0 up
  for n in a b; do
    # Made under a name free in every namespace, then renamed in its own.
    ip link add "zfx$$$n" netns "$prefix$n" type veth peer name "node-$n" netns "$ns_s"
    ip -n "$prefix$n" link set "zfx$$$n" name eth0
    ip -n "$prefix$n" addr add "${node_addr[$n]}/24" dev eth0
    ip -n "$prefix$n" link set eth0 up
    ip -n "$ns_s" link set "node-$n" master br0 up
  done

  # glusterd with its working folder, run folder and socket in STATE_DIR.
  cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/gd
    option run-directory $dir/run
    option glusterd-sockfile $dir/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $server_addr
    option transport.socket.listen-port 24007
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option transport.socket.read-fail-log off
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  in_ns "$ns_s" glusterd -f "$dir/glusterd.vol" -p "$dir/run/glusterd.pid" -l "$dir/log/glusterd.log"
  wait_until 30 test -s "$dir/run/glusterd.pid" || die "glusterd wrote no pid file"
  rec pid_glusterd "$(cat "$dir/run/glusterd.pid")"
  wait_until 30 gl volume list >/dev/null 2>&1 || die "glusterd does not answer"

  vol=${prefix%-}
  rec vol "$vol"
  gl volume create "$vol" "$server_addr:$dir/brick/$vol" force >/dev/null
  # Every cache of the client off, and a node's locks kept only while its
  # link lasts: with them, what one node writes the other reads at once.
  local o
  for o in write-behind stat-prefetch quick-read open-behind read-ahead io-cache readdir-ahead nl-cache; do
    gl volume set "$vol" "performance.$o" off >/dev/null
  done
  gl volume set "$vol" client.strict-locks on >/dev/null
  gl volume set "$vol" network.ping-timeout "$lock_timeout" >/dev/null
  gl volume start "$vol" >/dev/null
  local brick_pidfile
  wait_until 30 compgen -G "$dir/run/vols/$vol/*.pid" >/dev/null || die "the brick wrote no pid file"
  brick_pidfile=$(compgen -G "$dir/run/vols/$vol/*.pid" | head -n 1)
  wait_until 30 test -s "$brick_pidfile" || die "the brick's pid file stays empty"
  local brick_pid
  brick_pid=$(cat "$brick_pidfile")
  rec pid_brick "$brick_pid"
  rec brick_socket "$(arg_of "$brick_pid" -S)"
  rec brick_log "$(arg_of "$brick_pid" -l)"

  for n in a b; do
    in_ns "$prefix$n" glusterfs --volfile-server="$server_addr" --volfile-id="$vol" \
      --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 --direct-io-mode=enable \
      -p "$dir/run/client-$n.pid" -l "$dir/log/client-$n.log" "$dir/$n"
    wait_until 30 test -s "$dir/run/client-$n.pid" || die "the client of node $n wrote no pid file"
    rec "pid_client_$n" "$(cat "$dir/run/client-$n.pid")"
    wait_until 30 is_mounted "$dir/$n" || die "node $n's mount did not come up"
    wait_until 30 stat "$dir/$n/." >/dev/null 2>&1 || die "node $n's mount does not answer"
  done

  # Both mounts show the same files.
  local probe=.shared-fs-probe-$$
  echo "$vol" >"$dir/a/$probe"
  [ "$(cat "$dir/b/$probe")" = "$vol" ] || die "a file written through a is not read back through b"
  rm "$dir/b/$probe"
  [ ! -e "$dir/a/$probe" ] || die "a file removed through b is still seen through a"

  . "$dir/state"
  local pids="$pid_glusterd $pid_brick $pid_client_a $pid_client_b"
  {
    echo "ZFX_SHARED_A=$dir/a"
    echo "ZFX_SHARED_B=$dir/b"
    for n in a b; do
      echo "ZFX_SHARED_CUT_${n^^}=\"$self cut $dir $n\""
      echo "ZFX_SHARED_HEAL_${n^^}=\"$self heal $dir $n\""
    done
    echo "ZFX_SHARED_LOCK_TIMEOUT=$lock_timeout"
    echo "ZFX_SHARED_SERVER=$server_addr"
    echo "ZFX_SHARED_NETNS_A=$ns_a"
    echo "ZFX_SHARED_NETNS_B=$ns_b"
    echo "ZFX_SHARED_GLUSTERD_PID=$pid_glusterd"
    echo "ZFX_SHARED_BRICK_PID=$pid_brick"
    echo "ZFX_SHARED_CLIENT_A_PID=$pid_client_a"
    echo "ZFX_SHARED_CLIENT_B_PID=$pid_client_b"
    echo "ZFX_SHARED_PIDS=\"$pids\""
  } >"$dir/env"
  say "up in $(since "$started") s: $dir/a and $dir/b share volume $vol (pids $pids)"
}

up() {
  [ $# -eq 1 ] || die "usage: shared-fs.sh up STATE_DIR"
  lock_timeout=${ZFX_SHARED_LOCK_TIMEOUT:-42}
  case $lock_timeout in
    '' | *[!0-9]*) die "ZFX_SHARED_LOCK_TIMEOUT is a number of seconds, not '$lock_timeout'" ;;
  esac
  mkdir -p "$1"
  dir=$(cd "$1" && pwd)
  case $dir in
    *[!A-Za-z0-9_./-]*) die "$dir: STATE_DIR may hold only letters, digits and _ . / -" ;;
  esac
  [ ! -e "$dir/state" ] || die "$dir holds a rig already: shared-fs.sh down $dir first"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty: the brick must start from a new empty folder"
  local reason
  reason=$(can_run) || die "cannot run the rig: $reason"
  install_missing
  : >"$dir/state"
  local rc=0
  set +e
  (
    set -eE
    trap 'say "failed: $BASH_COMMAND"' ERR
    up_steps
  )
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    say "up failed; the logs' last lines:"
    local f
    for f in "$dir"/log/glusterd.log "$dir"/log/client-*.log; do
      [ -f "$f" ] || continue
      echo "--- $f" >&2
      grep ' [EW] \[' "$f" | tail -n 8 >&2
    done
    down_dir "$dir"
    exit 1
  fi
}

# --- down -----------------------------------------------------------------

# A pid still running the program named (so that a reused pid is left alone).
alive_as() {  # pid program
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q "$2"
}

gone() { ! alive_as "$@"; }

# Stops a process by its pid: TERM, then KILL after 10 s.
stop_pid() {  # pid program
  local pid=$1 prog=$2
  alive_as "$pid" "$prog" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_until 10 gone "$pid" "$prog" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_until 5 gone "$pid" "$prog" || say "pid $pid ($prog) does not stop"
}

unmount_node() {  # node
  local n=$1 m=$dir/$1 pid_var=pid_client_$1 ns_var=ns_$1 minor
  local pid=${!pid_var:-} ns=${!ns_var:-}
  # A node cut off would hold a plain unmount until the server is given up.
  if is_mounted "$m" && ! ip -n "$ns" link show eth0 2>/dev/null | grep -q "state DOWN"; then
    (timeout -k 2 10 umount "$m") 2>/dev/null || true
  fi
  if is_mounted "$m"; then
    # Busy, or blocked on a server it cannot reach: the FUSE connection is
    # aborted (every request on it fails at once), then detached.
    minor=$(fuse_minor "$m")
    [ -z "$minor" ] || [ ! -w "/sys/fs/fuse/connections/$minor/abort" ] ||
      echo 1 >"/sys/fs/fuse/connections/$minor/abort" 2>/dev/null || true
    stop_pid "$pid" glusterfs
    umount -l "$m" 2>/dev/null || umount -f "$m" 2>/dev/null || true
  fi
  stop_pid "$pid" glusterfs
  is_mounted "$m" && say "$m is still mounted"
  return 0
}

down_dir() {
  dir=$1
  local prefix="" netns_mount_was=1 vol="" brick_socket="" brick_log="" pid_glusterd="" pid_brick=""
  local pid_client_a="" pid_client_b="" ns_s="" ns_a="" ns_b="" started=$EPOCHREALTIME n ns p
  if [ -f "$dir/state" ]; then
    . "$dir/state"
  elif [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    die "$dir has no rig's state: left as it is"
  fi
  for n in a b; do unmount_node "$n"; done
  stop_pid "$pid_brick" glusterfsd
  stop_pid "$pid_glusterd" glusterd
  # Anything else still running in the namespaces was started there by up
  # (glusterd's own helpers).
  for ns in "$ns_a" "$ns_b" "$ns_s"; do
    if [ -z "$ns" ] || [ ! -e "/run/netns/$ns" ]; then continue; fi
    for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p" .; done
    ip netns del "$ns" 2>/dev/null || say "cannot delete the namespace $ns"
  done
  if [ "$netns_mount_was" = 0 ] && [ -z "$(ip netns list 2>/dev/null)" ] && mountpoint -q /run/netns 2>/dev/null; then
    umount /run/netns 2>/dev/null || true
  fi
  # What glusterd and the brick left in the host's folders.
  [ -z "$brick_socket" ] || rm -f "$brick_socket"
  [ -z "$brick_log" ] || rm -f "$brick_log"
  if [ -f "$dir/host-before" ]; then
    find "${host_trees[@]}" 2>/dev/null | sort | comm -13 "$dir/host-before" - | sort -r |
      while IFS= read -r p; do
        if [ -d "$p" ] && [ ! -L "$p" ]; then rmdir "$p" 2>/dev/null || true; else rm -f "$p"; fi
      done
  fi
  if [ -n "$(mounts_under "$dir")" ]; then
    die "mounts left under $dir: $(mounts_under "$dir" | tr '\n' ' ')"
  fi
  rm -rf --one-file-system "$dir"
  [ -z "$prefix" ] || say "down in $(since "$started") s: ${prefix%-}"
}

down() {
  [ $# -eq 1 ] || die "usage: shared-fs.sh down STATE_DIR"
  [ -d "$1" ] || return 0
  down_dir "$(cd "$1" && pwd)"
}

# --- cut, heal ------------------------------------------------------------

node_ns() {  # STATE_DIR node: the node's namespace, with dir set
  [ -f "$1/state" ] || die "$1 holds no rig"
  dir=$(cd "$1" && pwd)
  case $2 in a | b) ;; *) die "the nodes are a and b, not '$2'" ;; esac
  local ns_a="" ns_b=""
  . "$dir/state"
  local v=ns_$2
  [ -n "${!v}" ] || die "$dir: node $2 was not made"
  echo "${!v}"
}

cut() {
  [ $# -eq 2 ] || die "usage: shared-fs.sh cut STATE_DIR a|b"
  local ns
  ns=$(node_ns "$1" "$2")
  ip -n "$ns" link set eth0 down
}

heal() {
  [ $# -eq 2 ] || die "usage: shared-fs.sh heal STATE_DIR a|b"
  local ns mount
  ns=$(node_ns "$1" "$2")
  mount=$(cd "$1" && pwd)/$2
  ip -n "$ns" link set eth0 up
  # The client reconnects on its own within seconds; a request sent before
  # that fails, so the mount is asked until it answers.
  wait_until 60 timeout -s KILL 10 stat "$mount/." >/dev/null 2>&1 ||
    die "node $2's mount does not answer after the heal"
}

# --- run, selftest --------------------------------------------------------

run() {
  [ $# -gt 0 ] || die "usage: shared-fs.sh run CMD..."
  local parent=${ZFX_SHARED_TMP:-${TMPDIR:-/tmp}} state
  state=$(mktemp -d "$parent/zfxsfs.XXXXXX")
  # The state folder is torn down whatever happens to CMD or to this script.
  trap 'down "$state"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up "$state"
  # CMD runs in the background, so that a signal to this script is acted
  # on at once (passed to CMD, then down) rather than after CMD.
  (
    set -a
    . "$state/env"
    set +a
    exec "$@"
  ) <&0 &
  child=$!
  trap 'kill -INT "$child" 2>/dev/null; exit 130' INT
  trap 'kill -TERM "$child" 2>/dev/null; exit 143' TERM
  local rc=0
  wait "$child" || rc=$?
  exit "$rc"
}

# The checks' file and lock work, in Python: byte-range locks of open file
# descriptions (F_OFD_SETLK), as the library takes them.
read -r -d '' checks_py <<'EOF' || true
import errno, fcntl, os, struct, sys

def lock_arg(kind, start, length):
    # struct flock: l_type, l_whence, l_start, l_len, l_pid
    return struct.pack("hhqqi4x", kind, os.SEEK_SET, start, length, 0)

def take(fd, start, length):
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock_arg(fcntl.F_WRLCK, start, length))
        return 0
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return 3
        print("lock: %s" % e, file=sys.stderr)
        return 1

cmd = sys.argv[1]
if cmd == "coherence":  # path through a, same file through b, rounds
    a = os.open(sys.argv[2], os.O_RDWR | os.O_CREAT, 0o644)
    b = os.open(sys.argv[3], os.O_RDWR)
    stale = 0
    for i in range(int(sys.argv[4])):
        w, r = (a, b) if i % 2 == 0 else (b, a)
        data = b"%08d" % i
        os.pwrite(w, data, (i % 64) * 8)
        if os.pread(r, 8, (i % 64) * 8) != data:
            stale += 1
    print(stale)
elif cmd == "try":  # path start length: 0 when taken, 3 when refused
    sys.exit(take(os.open(sys.argv[2], os.O_RDWR), int(sys.argv[3]), int(sys.argv[4])))
elif cmd == "hold":  # path start length: holds the lock until a line comes
    fd = os.open(sys.argv[2], os.O_RDWR)
    print("held" if take(fd, int(sys.argv[3]), int(sys.argv[4])) == 0 else "refused", flush=True)
    sys.stdin.readline()
    try:
        os.pwrite(fd, b"x", 0)
        print("write ok", flush=True)
    except OSError as e:
        print("write failed: %s" % os.strerror(e.errno), flush=True)
EOF

py() { python3 -c "$checks_py" "$@"; }

failures=0
ok() { echo "selftest: ok: $*"; }
bad() {
  echo "selftest: FAILED: $*"
  failures=$((failures + 1))
}
expect() {  # what, expected status, command...
  local what=$1 want=$2 got=0
  shift 2
  "$@" || got=$?
  if [ "$got" = "$want" ]; then ok "$what"; else bad "$what (status $got, not $want)"; fi
}

# The rig's own checks, run with the env of an up rig.
checks() {
  : "${ZFX_SHARED_A:?the rig is not up}" "${ZFX_SHARED_B:?}"
  local A=$ZFX_SHARED_A B=$ZFX_SHARED_B d=selftest-$$ token rounds=3000
  mkdir "$A/$d"
  token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  echo "$token" >"$A/$d/file"
  if [ "$(cat "$B/$d/file")" = "$token" ]; then ok "a file written through a is read through b"; else bad "a file written through a is not read through b"; fi
  touch "$B/$d/made-by-b"
  if [ -e "$A/$d/made-by-b" ]; then ok "a file made through b is seen through a"; else bad "a file made through b is not seen through a"; fi
  local stale
  stale=$(py coherence "$A/$d/rounds" "$B/$d/rounds" "$rounds")
  if [ "$stale" = 0 ]; then ok "$rounds rounds of writes through one mount read through the other: none stale"; else bad "$stale of $rounds reads stale"; fi

  : >"$A/$d/lock"
  local line
  coproc holder { py hold "$A/$d/lock" 0 1; }
  read -r line <&"${holder[0]}" || line=""
  if [ "$line" = held ]; then ok "a lock on byte 0 taken through a"; else bad "the lock through a was not taken ($line)"; fi
  expect "the same bytes' lock through b is refused" 3 py try "$B/$d/lock" 0 1
  expect "the next byte's lock through b is taken" 0 py try "$B/$d/lock" 1 1
  echo >&"${holder[1]}"
  read -r line <&"${holder[0]}" || true
  wait "$holder_PID" || true
  expect "once a's holder has ended, the lock through b is taken" 0 py try "$B/$d/lock" 0 1

  eval "$ZFX_SHARED_CUT_A"
  expect "node a, cut, cannot reach the server" 1 in_a_connect
  echo "$token-b" >"$B/$d/during-cut"
  if [ "$(cat "$B/$d/during-cut")" = "$token-b" ]; then ok "node b works while a is cut"; else bad "node b does not work while a is cut"; fi
  eval "$ZFX_SHARED_HEAL_A"
  if [ "$(cat "$A/$d/during-cut")" = "$token-b" ]; then ok "healed, node a reads what b wrote while a was cut"; else bad "healed node a does not read what b wrote"; fi

  if [ "${ZFX_SHARED_SELFTEST_LONG:-0}" = 1 ]; then
    : >"$A/$d/lost"
    coproc holder { py hold "$A/$d/lost" 0 1; }
    read -r line <&"${holder[0]}" || line=""
    [ "$line" = held ] || bad "the lock through a was not taken ($line)"
    eval "$ZFX_SHARED_CUT_A"
    local t0=$SECONDS limit=$((ZFX_SHARED_LOCK_TIMEOUT * 3 + 30)) got=3
    while [ $((SECONDS - t0)) -lt "$limit" ]; do
      got=0
      py try "$B/$d/lost" 0 1 || got=$?
      [ "$got" = 3 ] || break
      sleep 1
    done
    if [ "$got" = 0 ]; then ok "a's lock passed to b $((SECONDS - t0)) s after a was cut"; else bad "a's lock never passed to b (status $got)"; fi
    eval "$ZFX_SHARED_HEAL_A"
    echo >&"${holder[1]}"
    read -r line <&"${holder[0]}" || line=""
    wait "$holder_PID" || true
    case $line in
      "write failed"*) ok "healed, a's file whose lock was lost fails ($line)" ;;
      *) bad "healed, a's file whose lock was lost still works ($line)" ;;
    esac
  fi
  rm -rf "${A:?}/$d"
  echo "selftest: $failures failed"
  [ "$failures" -eq 0 ]
}

in_a_connect() {  # connects from node a's namespace to the server's glusterd
  timeout -s KILL 10 nsenter --net="/run/netns/$ZFX_SHARED_NETNS_A" \
    bash -c "exec 3<>/dev/tcp/$ZFX_SHARED_SERVER/24007" 2>/dev/null
}

selftest() {
  if [ $# -gt 0 ]; then
    run bash -c '"$0" checks && "$@"' "$self" "$@"
  else
    run "$self" checks
  fi
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  check) check ;;
  up) up "$@" ;;
  down) down "$@" ;;
  cut) cut "$@" ;;
  heal) heal "$@" ;;
  run) run "$@" ;;
  selftest) selftest "$@" ;;
  checks) checks ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
