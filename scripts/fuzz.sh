#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build-fuzz/ and runs each for SECONDS_PER_TARGET seconds (default 60) on a copy of its
# seed corpus. The committed corpus under fuzz/corpus/ is never written to; findings
# (crash-*, leak-*, timeout-*, oom-* files) are kept in the run's folder, which is printed.
# Exits non-zero when any target had a finding or did not build.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
#   FUZZ_TARGETS="rego_fuzz" scripts/fuzz.sh 300    # one target only
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(${FUZZ_TARGETS:-dotenv_fuzz rego_fuzz policy_input_fuzz})

# Every library the targets link is instrumented too. The forced include gives clang 14
# the std::source_location that libstdc++ 12 declares only for newer compilers.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
flags+=" -fno-omit-frame-pointer -include $root/fuzz/source_location_compat.h"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTESTER_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" >/dev/null

status=0
found=0
summary=()
built=()
for target in "${targets[@]}"; do
  if cmake --build "$build" --target "$target"; then
    built+=("$target")
  else
    status=1
    summary+=("$target: did not build")
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tester-fuzz.XXXXXX")
echo "fuzzing in $work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for target in "${built[@]}"; do
  dir=$work/$target
  mkdir -p "$dir/corpus" "$dir/findings"
  if [[ -d $root/fuzz/corpus/$target ]]; then
    cp -r "$root/fuzz/corpus/$target/." "$dir/corpus/"
  fi
  dict=()
  if [[ -f $root/fuzz/$target.dict ]]; then dict=(-dict="$root/fuzz/$target.dict"); fi
  log=$dir/log.txt
  echo "== $target: ${seconds}s (log: $log)"
  start=$SECONDS
  set +e
  (cd "$dir" && "$build/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/" -print_final_stats=1 "${dict[@]}" corpus) >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$((SECONDS - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $runs ]] || runs=$(grep -ao '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  findings=$(find "$dir/findings" -type f | wc -l)
  if ((rc != 0 || findings > 0)); then
    status=1
    found=1
    line="$target: ${runs:-?} runs in ${elapsed} s, FINDING (exit $rc): $(ls "$dir/findings" | tr '\n' ' ')"
    grep -a -m1 -E 'ERROR: |runtime error|property broken|terminate called|deadly signal' "$log" || true
  else
    line="$target: ${runs:-?} runs in ${elapsed} s, no findings"
  fi
  echo "$line"
  summary+=("$line")
done

echo
printf '%s\n' "${summary[@]}"
if ((found != 0)); then echo "findings under $work"; fi
exit $status
