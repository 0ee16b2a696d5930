#!/usr/bin/env bash
# bench/shared-posting.sh: posting into a base on the shared file system
# (node a's mount of the test rig) beside the same on the local disk. Runs
# inside the rig:
#
#   scripts/shared-fs.sh run bench/shared-posting.sh [POSTS]
#
# Two ways of posting, each on both file systems, into a new empty base:
#   - through one open handle: bench/posting opens the base once
#     (zfx_base_open) and posts POSTS messages (zfx_post, each on the disk
#     before it returns), timing each post;
#   - one-shot: ONESHOT posts with `zfxutil post`, each a new process that
#     opens the base, posts and closes it, timed by bench/measure.
# And the system calls per post of each (strace -f -c): for the handle,
# those of a run of STRACE_POSTS posts less those of a run of none, per
# post; for one-shot, a whole process's, averaged over STRACE_ONESHOT
# posts. Nothing is asserted.
#
# Environment: POSTS (default 300), ONESHOT (default 100), STRACE_POSTS
# (default POSTS), STRACE_ONESHOT (default 20), BENCH_DIR (where the local
# base goes, default TMPDIR or /var/tmp), BENCH_BUILD (the build folder,
# default build-bench, as bench/run's).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$repo/build-bench}
posts=${1:-${POSTS:-300}}
oneshot=${ONESHOT:-100}
strace_posts=${STRACE_POSTS:-$posts}
strace_oneshot=${STRACE_ONESHOT:-20}
. "$repo/bench/common.sh"

if [ -z "${ZFX_SHARED_A:-}" ]; then
  echo "bench/shared-posting.sh: no shared file system: run it as scripts/shared-fs.sh run $0" >&2
  exit 2
fi

# What it needs from Debian: installed when it runs as root, else named.
missing=()
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)  # bench/posting is built with SQLite beside
command -v strace >/dev/null || missing+=(strace)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "bench/shared-posting.sh: installing ${missing[*]}" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
  else
    echo "bench/shared-posting.sh: needs ${missing[*]}: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DZFX_TESTS=OFF -DZFX_SANITIZE=OFF -DZFX_BENCH=ON >/dev/null
elif ! grep -q '^SQLite3_INCLUDE_DIR:PATH=/' "$build/CMakeCache.txt"; then
  cmake -U 'SQLite3_*' "$build" >/dev/null  # SQLite was installed since the build was set up
fi
cmake --build "$build" --target zfxutil bench_measure bench_posting >/dev/null
zfxutil=$build/zfxutil
posting=$build/bench/posting
measure=$build/bench/measure

root=${BENCH_DIR:-${TMPDIR:-/var/tmp}}
local_dir=$(mktemp -d "$root/zfx-shared-posting.XXXXXX")
shared_dir=$ZFX_SHARED_A/zfx-shared-posting.$$
mkdir "$shared_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/zfx-shared-posting-out.XXXXXX")
trap 'rm -rf "$local_dir" "$shared_dir" "$work"' EXIT
head -c 600 /dev/urandom | od -An -tx1 >"$work/body"  # about 1.8 kB of text

new_base() {  # folder name: an empty base there
  rm -f "$1/$2".*
  "$zfxutil" create "$1/$2" >/dev/null
}
count_of() { od -An -tu4 -j12 -N4 "$1.ZHD" | tr -d ' '; }  # the status's message count

# strace -c's summary: calls of the named system calls, or of all ("total").
calls() {  # summary file, names...
  local f=$1
  shift
  "$awk_prog" -v names=" $* " '$NF != "syscall" && $4 ~ /^[0-9]+$/ && index(names, " " $NF " ") { n += $4 } END { print n + 0 }' "$f"
}
traced() {  # summary file, command...
  local out=$1
  shift
  strace -f -c -o "$out" "$@" >/dev/null
}
per() {  # a, b, count: (b - a) / count
  div $(($2 - $1)) "$3" %.1f
}
syscall_groups=(total fcntl "fsync fdatasync")

declare -A fig
for side in local shared; do
  [ "$side" = local ] && dir=$local_dir || dir=$shared_dir

  # Through one open handle.
  new_base "$dir" H
  "$posting" post zfx "$dir/H" "$dir/unused.db" 0 "$posts" >"$work/handle-$side"
  [ "$(count_of "$dir/H")" = "$posts" ] || { echo "bench/shared-posting.sh: the posts on $side were not all counted" >&2; exit 1; }
  fig[$side,handle_median]=$(get "$work/handle-$side" zfx_median_us)
  fig[$side,handle_mean]=$(get "$work/handle-$side" zfx_mean_us)
  new_base "$dir" T
  traced "$work/strace-$side-0" "$posting" post zfx "$dir/T" "$dir/unused.db" 0 0
  new_base "$dir" T
  traced "$work/strace-$side-n" "$posting" post zfx "$dir/T" "$dir/unused.db" 0 "$strace_posts"
  for g in "${syscall_groups[@]}"; do
    # shellcheck disable=SC2086
    fig[$side,handle_$g]=$(per "$(calls "$work/strace-$side-0" $g)" "$(calls "$work/strace-$side-n" $g)" "$strace_posts")
  done

  # One-shot: each post a new zfxutil process.
  new_base "$dir" O
  : >"$work/oneshot-$side"
  for ((i = 0; i < oneshot; i++)); do
    read -r t _ code < <("$measure" "$zfxutil" post "$dir/O" --from "Node A" --to All --subject "post $i" --file "$work/body")
    [ "$code" = 0 ] || { echo "bench/shared-posting.sh: zfxutil post on $side exited $code" >&2; exit 1; }
    echo "$t" >>"$work/oneshot-$side"
  done
  [ "$(count_of "$dir/O")" = "$oneshot" ] || { echo "bench/shared-posting.sh: the one-shot posts on $side were not all counted" >&2; exit 1; }
  fig[$side,oneshot_median]=$("$awk_prog" '{ print $1 * 1e6 }' "$work/oneshot-$side" | median)
  fig[$side,oneshot_mean]=$("$awk_prog" '{ s += $1 } END { printf "%.1f\n", s / NR * 1e6 }' "$work/oneshot-$side")
  declare -A sum=()
  for g in "${syscall_groups[@]}"; do sum[$g]=0; done
  for ((i = 0; i < strace_oneshot; i++)); do
    traced "$work/strace-$side-o" "$zfxutil" post "$dir/O" --from "Node A" --to All --subject "traced $i" --file "$work/body"
    for g in "${syscall_groups[@]}"; do
      # shellcheck disable=SC2086
      sum[$g]=$((sum[$g] + $(calls "$work/strace-$side-o" $g)))
    done
  done
  for g in "${syscall_groups[@]}"; do fig[$side,oneshot_$g]=$(div "${sum[$g]}" "$strace_oneshot" %.1f); done
  unset sum
done

num() { "$awk_prog" -v a="$1" 'BEGIN { printf (a !~ /^[0-9.]+$/ ? "%s\n" : a >= 1000 ? "%.0f\n" : "%.4g\n"), a }'; }
row() {  # label, key
  printf '%-46s %10s %10s %7s\n' "$1" "$(num "${fig[local,$2]}")" "$(num "${fig[shared,$2]}")" \
    "$(div "${fig[shared,$2]}" "${fig[local,$2]}" %.2f)"
}
local_fs=$(stat -f -c %T "$local_dir")
echo "posting on the shared file system (node a's mount of scripts/shared-fs.sh) beside the local disk ($local_fs);"
echo "$(nproc) cores, $(uname -sr), $(glusterfs --version 2>/dev/null | head -n 1)"
echo
printf '%-46s %10s %10s %7s\n' row local shared ratio
row "open handle, $posts posts: median us a post" handle_median
row "open handle: mean us a post" handle_mean
row "open handle: system calls a post" handle_total
row "open handle: fcntl a post" handle_fcntl
row "open handle: fsync and fdatasync a post" "handle_fsync fdatasync"
row "zfxutil post, $oneshot processes: median us a post" oneshot_median
row "zfxutil post: mean us a post" oneshot_mean
row "zfxutil post: system calls a post (whole process)" oneshot_total
row "zfxutil post: fcntl a post" oneshot_fcntl
row "zfxutil post: fsync and fdatasync a post" "oneshot_fsync fdatasync"
echo
echo "ratio = shared / local. Each run posts into a new empty base. Open handle: one zfx_base_open, then"
echo "zfx_post for each message, each on the disk before the next (bench/posting). zfxutil post: one process"
echo "a post, timed from fork to exit (bench/measure). System calls (strace -f -c): open handle, those of"
echo "$strace_posts posts less those of none, per post; zfxutil post, a whole process's, mean of $strace_oneshot."
