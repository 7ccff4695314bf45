#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build, each for a set time:
#
#   fuzz.sh BUILD_DIR SECONDS [TARGET...]     (all targets when none is named)
#
# A target starts from its committed seeds (tests/fuzz/corpus/TARGET) and
# keeps what it finds in BUILD_DIR/corpus/TARGET, so each run builds on the
# ones before; the seeds themselves are never written to. With
# FUZZ_FROM_SEEDS=1 (the short runs of `make test`) a target starts from its
# seeds alone and what it finds is dropped at the next run. A failure prints
# the target's report, leaves the input in BUILD_DIR/artifacts and makes the
# run fail: once the fault is mended, copy that input into the seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi

# addr2line (binutils) names the source lines of a failure's stack.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v addr2line || true)}

# Leaks of the libraries used, known and bounded, are listed there.
export LSAN_OPTIONS=suppressions=$root/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}

failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  if [ "${FUZZ_FROM_SEEDS:-0}" = 1 ]; then
    corpus=$build/from-seeds/$t
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus" "$build/artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
        -max_len=8192 -artifact_prefix="$build/artifacts/$t-")
  dict=$root/tests/fuzz/$t.dict
  if [ -f "$dict" ]; then args+=(-dict="$dict"); fi
  log=$build/$t.log
  if "$build/tests/fuzz/$t" "${args[@]}" "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: $runs executions in $seconds s, no failure"
  else
    echo "$t: FAILED (log: $log)"
    grep -v '^#[0-9]' "$log" | tail -n 60
    failed=1
  fi
done
exit $failed
