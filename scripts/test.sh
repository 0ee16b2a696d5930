#!/usr/bin/env bash
# Builds the library, the tools and the tests, then runs every test three
# times: in a plain build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and in a build whose byte-range locks refuse
# other opens' reads and writes as Windows' do (ZFX_WINDOWS_LOCKS, for tests
# only); then cross-builds for Windows and runs the tests there under Wine
# (scripts/windows.sh; ZFX_NO_WINDOWS=1 leaves that stage out); before that,
# where the machine can, the cross-node tests run on two nodes' mounts of
# one shared file system (scripts/shared-fs.sh). After the
# plain build and after the sanitizers' build, the Python package is
# installed with one pip install of the repository into a virtual
# environment (in build-python/) and its tests run against that build's
# zfxutil.
# Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/need.sh
need_command cmake
need_command g++
need_command make
need_file /usr/include/gtest/gtest.h libgtest-dev
need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
# The Python package is built and tested with Debian's own Python, whose
# packages provide pytest and the build tools (another python3 may come
# first on PATH). Debian's Python refuses pip installs into the system, so
# the package goes into a virtual environment that sees those packages.
PYTHON=/usr/bin/python3
python_has() { [ -x "$PYTHON" ] && "$PYTHON" -c "$1" 2>/dev/null; }
python_has 'import sys' || need python3  # also the mbox tests' reader, with its mailbox module
python_has 'import ensurepip, venv' || need python3-venv
python_has 'import os, sys, sysconfig; sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))' ||
  need python3-dev
python_has 'import setuptools' || need python3-setuptools
python_has 'import wheel' || need python3-wheel
python_has 'import pytest' || need python3-pytest
install_needed

jobs=$(nproc)
run() {  # build directory, extra cmake options
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

# The Python package installed with one pip install of the repository into a
# virtual environment (folder $1), and its tests against the zfxutil in $2.
# With $3, the extension module is built with those compiler flags (the
# sanitizers) and the tests run with their run-time libraries preloaded,
# since Python itself is not built with them.
python_tests() {
  local venv=$1 zfxutil=$2 flags=${3:-} preload=""
  rm -rf "$venv"
  "$PYTHON" -m venv --system-site-packages "$venv"
  CFLAGS=$flags LDFLAGS=$flags "$venv/bin/pip" install --quiet --no-index --no-build-isolation .
  [ -z "$flags" ] || preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  # Python's own allocations live until the process ends: leaks are not looked for.
  LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ZFXUTIL="$PWD/$zfxutil" "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests
}

echo "== plain build"
run build
echo "== the Python package: pip install of the repository, then its tests"
python_tests build-python/venv build/zfxutil
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DZFX_SANITIZE=ON
echo "== the Python package under AddressSanitizer and UndefinedBehaviorSanitizer"
python_tests build-python/venv-asan build-asan/zfxutil "-fsanitize=address,undefined -fno-omit-frame-pointer"
echo "== Windows' lock semantics: reads and writes of bytes locked elsewhere fail"
run build-winlocks -DZFX_WINDOWS_LOCKS=ON -DZFX_BENCH=OFF
# Two nodes that mount one shared file system (scripts/shared-fs.sh), where
# the machine can run them: the rig's own checks, then the cross-node tests.
if shared_fs=$(bash scripts/shared-fs.sh check); then
  echo "== shared file system: two nodes' mounts of one volume"
  if [ -x build/tests/shared_test ]; then
    bash scripts/shared-fs.sh selftest build/tests/shared_test
  else
    bash scripts/shared-fs.sh selftest
  fi
else
  echo "== shared file system: skipped (${shared_fs#cannot run the rig: })"
fi
if [ "${ZFX_NO_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build, tests under Wine"
  bash scripts/windows.sh
fi
