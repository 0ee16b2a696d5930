#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), makes the seed corpus with the library itself
# and runs every target, all at the same time.
#
#   scripts/fuzz.sh            CI: a fixed number of runs per target, fixed
#                              seed, fresh corpus (about two minutes)
#   scripts/fuzz.sh SECONDS    that long per target, on the corpus kept in
#                              build-fuzz/corpus from earlier long runs
#
# A crash, a leak, undefined behaviour, a hang (an input that takes longer
# than 10 seconds) or a broken rule of a target ends that target; the input
# is kept in build-fuzz/findings/ and the script fails. The figures of every
# target (executions, coverage, corpus, findings) are printed at the end.
# Installs what a fresh Debian machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

# clang and its libFuzzer runtime (libclang-rt-*-dev on Debian).
has_fuzzer() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null
}
. scripts/need.sh
need_command cmake
need_command make
need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
if ! has_fuzzer; then
  need_command clang++ clang
  need libclang-rt-dev
fi
if [ ${#needed[@]} -gt 0 ]; then
  if ! install_needed; then
    # Older releases name the runtime after clang's version.
    version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
    apt_install "libclang-rt-${version}-dev"
  fi
  has_fuzzer || { echo "clang cannot build a fuzz target here" >&2; exit 1; }
fi

build=${ZFX_FUZZ_BUILD:-build-fuzz}  # the build folder
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"
build=$(cd "$build" && pwd)
root=$(pwd)

rm -rf "$build/seeds" "$build/logs"
mkdir -p "$build/logs" "$build/findings" "$build/work"
"$build/make_corpus" "$build/seeds"

# target, CI runs, longest input
targets=(
  "header_fuzz 300000 8192"
  "rebuild_fuzz 60000 16384"
  "post_fuzz 20000 2048"
)
[ -x "$build/check_fuzz" ] && targets+=("check_fuzz 40000 16384")

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for t in "${targets[@]}"; do
  read -r name runs max_len <<<"$t"
  kind=${name%_fuzz}
  if [ -n "$seconds" ]; then
    corpus="$build/corpus/$kind"
    limit=(-max_total_time="$seconds")
  else
    corpus="$build/corpus-ci/$kind"
    rm -rf "$corpus"
    limit=(-runs="$runs" -seed=1)
  fi
  mkdir -p "$corpus"
  mkdir -p "$build/seeds/$kind"  # the library makes no seeds for some
  seeds=("$build/seeds/$kind")
  [ -d "fuzz/regress/$kind" ] && seeds+=("$root/fuzz/regress/$kind")
  # Each target makes its scratch folder's link in the folder it runs in.
  (cd "$build/work" && exec "$build/$name" "${limit[@]}" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/findings/$kind-" \
    "$corpus" "${seeds[@]}" >"$build/logs/$name.log" 2>&1) &
  pids+=("$!")
done

failed=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed=1
done

echo
printf '%-14s %12s %9s %7s %8s %8s %9s\n' target executions exec/s cov features corpus findings
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  kind=${name%_fuzz}
  log="$build/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  found=$(find "$build/findings" -name "$kind-*" -newer "$build/seeds" | wc -l)
  printf '%-14s %12s %9s %7s %8s %8s %9s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$found"
done
# Inputs whose first rebuild made readable a header it could not read
# (overlapping headers: fuzz/base_input.h).
grep -h 'made a header readable' "$build"/logs/*.log || true
if [ "$failed" -ne 0 ]; then
  echo
  echo "fuzzing found faults; inputs in $build/findings/, logs in $build/logs/:" >&2
  grep -hE 'ERROR|broken rule|SUMMARY' "$build"/logs/*.log >&2 || true
  exit 1
fi
