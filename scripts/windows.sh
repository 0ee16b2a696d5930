#!/usr/bin/env bash
# Builds reknit.exe, zfxutil.exe and libzfx.a for 64-bit Windows with
# Debian's mingw-w64 (statically linked: they need no DLLs beyond Windows'
# own), then runs the library's and the tool's tests under Wine and the
# end-to-end comparison with the POSIX build (scripts/windows-e2e.sh).
# The programs use Win32 calls of Windows Vista and later; names outside
# ASCII need Windows 10 version 1903 or later (UTF-8 as the code page).
#
#   scripts/windows.sh               build and test; programs in build-windows/
#   scripts/windows.sh --build-only  build the programs only (no Wine needed)
#
# Installs what a fresh Debian machine lacks: g++-mingw-w64-x86-64, wine64,
# nlohmann-json3-dev (header-only, used as it is) and the GoogleTest sources
# (googletest), which are built here with the same toolchain.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_only=0
[ "${1:-}" = "--build-only" ] && build_only=1

find_wine() {
  command -v wine64 || command -v wine || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true
}

. scripts/need.sh
need_command cmake
need_command make
need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev  # its headers serve the mingw build too
if [ $build_only -eq 0 ]; then
  need_command g++
  need_file /usr/src/googletest/CMakeLists.txt googletest
  need_file /usr/include/gtest/gtest.h libgtest-dev
  [ -n "$(find_wine)" ] || need wine64
fi
install_needed --no-install-recommends

jobs=$(nproc)
out=build-windows
toolchain=$root/cmake/mingw-w64.cmake

if [ $build_only -eq 1 ]; then
  cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZFX_TESTS=OFF -DZFX_BENCH=OFF >/dev/null
  cmake --build "$out" -j "$jobs"
  ls -l "$out"/*.exe "$out"/libzfx.a
  exit 0
fi

# Wine in a prefix of its own, started once for the whole run.
wine=$(find_wine)
WINEPREFIX=$(mktemp -d /tmp/zfx-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
finish() {
  if [ -n "$wineserver" ]; then "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
echo "== starting Wine"
# The server stays up between test programs; the prefix is made once.
if [ -n "$wineserver" ]; then "$wineserver" -p || true; fi
"$wine" wineboot --init >/dev/null 2>&1 || true

echo "== GoogleTest for Windows"
deps=$root/$out/deps
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$out/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$out/googletest" -j "$jobs" >/dev/null
  cmake --install "$out/googletest" >/dev/null
fi

echo "== Windows build"
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZFX_WINDOWS_DEPS="$deps" \
  -DZFX_TESTS=ON -DZFX_BENCH=OFF >/dev/null
cmake --build "$out" -j "$jobs"

echo "== Windows tests under Wine"
# Wine now and then fails to start a program at all (no output, at once);
# a test that fails is run again, up to three times in all, so that only a
# failure that repeats fails the stage.
ctest --test-dir "$out" -j "$jobs" --output-on-failure --repeat until-pass:3

echo "== reknit.exe against the POSIX build"
bash scripts/windows-e2e.sh "$out"
