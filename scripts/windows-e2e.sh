#!/usr/bin/env bash
# Rebuilds the same bases with the POSIX reknit and with reknit.exe under
# Wine and checks that both leave byte for byte the same files and print the
# same listing (the Windows console writes each "\n" as "\r\n", which is
# undone before the comparison).
#
#   scripts/windows-e2e.sh <Windows build folder>
#
# Wine must be set up (WINEPREFIX); scripts/windows.sh calls this. The bases
# come from bench/genbase (headers of one to three blocks, deleted messages,
# zero blocks between headers, a stale index, stale maps and counts), built
# here for POSIX together with the POSIX reknit.
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(cd "$1" && pwd)
posix=$win/posix
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)

cmake -S . -B "$posix" -DCMAKE_BUILD_TYPE=Release -DZFX_TESTS=OFF -DZFX_BENCH=ON >/dev/null
cmake --build "$posix" -j "$(nproc)" --target reknit bench_genbase >/dev/null

work=$(mktemp -d /tmp/zfx-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
# messages, seed, options
for run in "3000 1" "400 7 /M" "0 1"; do
  set -- $run
  count=$1 seed=$2 opts=${3:-}
  mkdir -p "$work/$count/posix" "$work/$count/windows"
  "$posix/bench/genbase" "$work/$count/posix/BASE" "$count" "$seed" >/dev/null
  cp "$work/$count/posix"/BASE.* "$work/$count/windows/"
  posix_rc=0 windows_rc=0
  (cd "$work/$count/posix" && "$posix/reknit" $opts BASE >listing) || posix_rc=$?
  (cd "$work/$count/windows" && "$wine" "$win/reknit.exe" $opts BASE >listing.crlf) || windows_rc=$?
  if [ $posix_rc -ne $windows_rc ]; then
    echo "exit status $posix_rc on POSIX, $windows_rc on Windows ($count messages)"
    failed=1
  fi
  sed 's/\r$//' "$work/$count/windows/listing.crlf" >"$work/$count/windows/listing"
  for f in BASE.ZHD BASE.ZDT BASE.ZID BASE.ZDA BASE.ZHA listing; do
    if ! cmp -s "$work/$count/posix/$f" "$work/$count/windows/$f"; then
      echo "differs: $f after rebuilding $count messages (seed $seed${opts:+, $opts})"
      failed=1
    fi
  done
  echo "$count messages${opts:+ ($opts)}: exit status $posix_rc, $(wc -c <"$work/$count/posix/BASE.ZID") index bytes, files compared"
done
exit $failed
