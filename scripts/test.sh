#!/usr/bin/env bash
# Builds the library, the tools and the tests, then runs every test three
# times: in a plain build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and in a build whose byte-range locks refuse
# other opens' reads and writes as Windows' do (ZFX_WINDOWS_LOCKS, for tests
# only); then cross-builds for Windows and runs the tests there under Wine
# (scripts/windows.sh; ZFX_NO_WINDOWS=1 leaves that stage out). After the
# plain build, the Python package is installed with one pip install of the
# repository into a virtual environment (build-python/venv) and its tests run
# against the plain build's zfxutil.
# Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The Python package is built and tested with Debian's own Python, whose
# packages provide pytest and the build tools (another python3 may come
# first on PATH). Debian's Python refuses pip installs into the system, so
# the package goes into a virtual environment that sees those packages.
PYTHON=/usr/bin/python3
python_has() { [ -x "$PYTHON" ] && "$PYTHON" -c "$1" 2>/dev/null; }
python_has 'import sys' || need+=(python3)
python_has 'import ensurepip, venv' || need+=(python3-venv)
python_has 'import os, sys, sysconfig; sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))' ||
  need+=(python3-dev)
python_has 'import setuptools' || need+=(python3-setuptools)
python_has 'import wheel' || need+=(python3-wheel)
python_has 'import pytest' || need+=(python3-pytest)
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

python_tests() {  # the package installed from the repository, its tests against build/zfxutil
  local venv=build-python/venv
  rm -rf build-python
  "$PYTHON" -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install --quiet --no-index --no-build-isolation .
  ZFXUTIL="$PWD/build/zfxutil" "$venv/bin/python" -m pytest -q python/tests
}

echo "== plain build"
run build
echo "== the Python package: pip install of the repository, then its tests"
python_tests
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DZFX_SANITIZE=ON
echo "== Windows' lock semantics: reads and writes of bytes locked elsewhere fail"
run build-winlocks -DZFX_WINDOWS_LOCKS=ON -DZFX_BENCH=OFF
if [ "${ZFX_NO_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build, tests under Wine"
  bash scripts/windows.sh
fi
