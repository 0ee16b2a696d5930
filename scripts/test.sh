#!/usr/bin/env bash
# Builds the library, the tools and the tests, then runs every test three
# times: in a plain build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and in a build whose byte-range locks refuse
# other opens' reads and writes as Windows' do (ZFX_WINDOWS_LOCKS, for tests
# only); then cross-builds for Windows and runs the tests there under Wine
# (scripts/windows.sh; ZFX_NO_WINDOWS=1 leaves that stage out).
# Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v python3 >/dev/null || need+=(python3)  # the mbox test reads with its mailbox module
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi

jobs=$(nproc)
run() {  # build directory, extra cmake options
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== plain build"
run build
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DZFX_SANITIZE=ON
echo "== Windows' lock semantics: reads and writes of bytes locked elsewhere fail"
run build-winlocks -DZFX_WINDOWS_LOCKS=ON -DZFX_BENCH=OFF
if [ "${ZFX_NO_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build, tests under Wine"
  bash scripts/windows.sh
fi
