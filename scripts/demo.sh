#!/usr/bin/env bash
# The message base tools at work, from nothing: builds the library, reknit
# and zfxutil (installing cmake, g++, make and nlohmann-json3-dev when
# missing), then, in a fresh temporary folder, creates a base, posts a few
# dozen messages, deletes some, damages one message header and the index, lets
# `zfxutil check` find the damage, repairs it with reknit and checks again.
# Needs no input; exits non-zero as soon as a step does not behave.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
root=$PWD

. scripts/need.sh
need_command cmake
need_command g++
need_command make
need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
install_needed

echo "== building"
cmake -S . -B build-demo -DZFX_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
export PATH="$root/build-demo:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "demo: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
# Runs a command, shows it and its output, and insists on its exit status.
run() {
  local want=$1
  shift
  printf '$ %s\n' "$*"
  local got=0
  "$@" || got=$?
  [ "$got" -eq "$want" ] || fail "'$*' exited with $got, not $want"
}

step "a new base in $work"
run 0 zfxutil create DEMO

step "posting 36 messages"
names=(Sysop Anna Bo Carl Dora Emil)
for i in $(seq 1 36); do
  from=${names[$((i % 6))]}
  to=${names[$(((i + 2) % 6))]}
  subject="Topic $(((i + 1) / 2))"
  [ $((i % 2)) -eq 0 ] && subject="Re: $subject"
  n=$(printf 'Message %d from %s.\nIt counts to %d:\n%s\n' "$i" "$from" $((i * 7)) "$(seq -s ' ' 1 $((i * 7)))" |
    zfxutil post DEMO --from "$from" --to "$to" --subject "$subject")
  [ "$n" = "$i" ] || fail "post gave number $n, not $i"
done
echo "posted messages 1 to 36"
run 0 zfxutil read DEMO 7

step "deleting four; two of them also give their blocks back"
run 0 zfxutil delete DEMO 5
run 0 zfxutil delete DEMO 12
run 0 zfxutil delete DEMO 20 --free
run 0 zfxutil delete DEMO 31 --free
run 0 zfxutil check DEMO
run 0 zfxutil backup DEMO saved

step "damage: the header of message 9, and the index entry of message 22"
# Every header here takes one 256-byte block from offset 32: message k's
# header starts at 32 + 256 (k - 1); its index entry at 20 (k - 1).
printf 'XXXX' | dd of=DEMO.ZHD bs=1 seek=$((32 + 256 * 8)) conv=notrunc status=none
printf '\003\000\000\000' | dd of=DEMO.ZID bs=1 seek=$((20 * 21 + 12)) conv=notrunc status=none
echo "overwrote 4 bytes of each"

step "zfxutil check finds the problems"
printf '$ zfxutil check DEMO\n'
status=0
out=$(zfxutil check DEMO) || status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "check exited with $status on a damaged base"
for expected in "where the header is unreadable" "is out of order" "which holds message 22" \
  "(message 22) is not in the index" "reknit would repair them"; do
  grep -qF "$expected" <<<"$out" || fail "check did not report: $expected"
done

step "reknit rebuilds the base (its own output)"
run 0 reknit DEMO

step "zfxutil check: clean again"
run 0 zfxutil check DEMO

step "the rebuilt index: renumbered, deleted and damaged messages gone"
printf '$ zfxutil list DEMO\n'
listing=$(zfxutil list DEMO)
echo "$listing"
[ "$(wc -l <<<"$listing")" -eq 31 ] || fail "expected 31 messages after the rebuild"

echo
echo "demo: every step behaved as expected"
