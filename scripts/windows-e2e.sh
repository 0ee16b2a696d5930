#!/usr/bin/env bash
# The Windows build against the POSIX build, end to end:
# - a sample base (zfx_test_helper sample: messages posted through the
#   library, then some deleted, some headers broken, numbers, index, maps and
#   counts made stale) is made by each build from the same seed, and both
#   must give the same files byte for byte;
# - the POSIX-made base is rebuilt by the POSIX reknit and, in a copy, by
#   reknit.exe under Wine: both must leave the same files, give the same exit
#   status and print the same listing (the Windows console writes each "\n"
#   as "\r\n", which is undone before the comparison);
# - the same for the bench's generated bases, when bench/ is part of the tree.
#
#   scripts/windows-e2e.sh <Windows build folder>
#
# Wine must be set up (WINEPREFIX); scripts/windows.sh calls this. The POSIX
# programs are built here, in <Windows build folder>/posix.
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(cd "$1" && pwd)
posix=$win/posix
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)

cmake -S . -B "$posix" >/dev/null
targets=(reknit zfx_test_helper)
have_genbase=0
if [ -f bench/genbase.cpp ] && grep -q bench_genbase "$posix/Makefile" "$posix/build.ninja" 2>/dev/null; then
  targets+=(bench_genbase)
  have_genbase=1
fi
cmake --build "$posix" -j "$(nproc)" --target "${targets[@]}" >/dev/null

work=$(mktemp -d /tmp/zfx-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
files=(BASE.ZHD BASE.ZDT BASE.ZID BASE.ZDA BASE.ZHA)

same() {  # what, folder a, folder b, files...
  local what=$1 a=$2 b=$3
  shift 3
  local f
  for f in "$@"; do
    if ! cmp -s "$a/$f" "$b/$f"; then
      echo "differs: $f $what"
      failed=1
    fi
  done
}

# Rebuilds the base in $1/posix with both tools ($2: options) and compares.
rebuild_both() {
  local dir=$1 opts=$2 posix_rc=0 windows_rc=0
  mkdir -p "$dir/windows"
  cp "$dir/posix"/BASE.* "$dir/windows/"
  (cd "$dir/posix" && "$posix/reknit" $opts BASE >listing) || posix_rc=$?
  (cd "$dir/windows" && "$wine" "$win/reknit.exe" $opts BASE >listing.crlf) || windows_rc=$?
  sed 's/\r$//' "$dir/windows/listing.crlf" >"$dir/windows/listing"
  if [ $posix_rc -ne $windows_rc ]; then
    echo "exit status $posix_rc on POSIX, $windows_rc on Windows ($dir)"
    failed=1
  fi
  same "after the rebuild ($(basename "$dir"))" "$dir/posix" "$dir/windows" "${files[@]}" listing
  echo "$(basename "$dir"): rebuilt with exit status $posix_rc, $(grep -c . "$dir/posix/listing") listing lines," \
    "$(($(wc -c <"$dir/posix/BASE.ZID") / 20)) messages indexed"
}

# Sample bases made by both builds: messages, seed, mail mode.
for run in "600 1" "250 2 mail" "0 3"; do
  set -- $run
  count=$1 seed=$2 mail=${3:-}
  dir=$work/sample-$count
  mkdir -p "$dir/posix" "$dir/made-on-windows"
  (cd "$dir/posix" && "$posix/tests/zfx_test_helper" sample BASE "$count" "$seed" $mail </dev/null >/dev/null)
  (cd "$dir/made-on-windows" &&
    "$wine" "$win/tests/zfx_test_helper.exe" sample BASE "$count" "$seed" $mail </dev/null >/dev/null)
  same "as made by the library ($count messages)" "$dir/posix" "$dir/made-on-windows" "${files[@]}"
  rebuild_both "$dir" "${mail:+/M}"
done

# Generated bases: messages, seed, options.
if [ $have_genbase -eq 1 ]; then
  for run in "3000 1" "400 7 /M"; do
    set -- $run
    dir=$work/generated-$1
    mkdir -p "$dir/posix"
    "$posix/bench/genbase" "$dir/posix/BASE" "$1" "$2" >/dev/null
    rebuild_both "$dir" "${3:-}"
  done
fi
exit $failed
