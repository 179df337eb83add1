#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build-fuzz/ and runs them all at once, each for SECONDS_PER_TARGET seconds (default 60) on
# a copy of its seed corpus. The committed corpus under fuzz/corpus/ is never written to; findings
# (crash-*, leak-*, timeout-*, oom-* files) are kept in the run's folder, which is printed;
# a run without findings removes its folder.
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
targets=(${FUZZ_TARGETS:-dotenv_fuzz rego_fuzz policy_input_fuzz package_fuzz graphql_fuzz})

# Every library the targets link is instrumented too. The forced include gives clang 14
# the std::source_location that libstdc++ 12 declares only for newer compilers.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
flags+=" -fno-omit-frame-pointer -include $root/fuzz/source_location_compat.h"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DTESTER_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESTER_WERROR=ON -DCMAKE_CXX_FLAGS="$flags" >/dev/null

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

# fuzz TARGET: one run; its summary line goes to $work/TARGET/summary, and the file
# $work/TARGET/failed exists when it had a finding.
fuzz() {
  local target=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  if [[ -d $root/fuzz/corpus/$target ]]; then
    cp -r "$root/fuzz/corpus/$target/." "$dir/corpus/"
  fi
  local dict=()
  if [[ -f $root/fuzz/$target.dict ]]; then dict=(-dict="$root/fuzz/$target.dict"); fi
  local log=$dir/log.txt start=$SECONDS rc=0
  (cd "$dir" && "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/findings/" -print_final_stats=1 "${dict[@]}" corpus) >"$log" 2>&1 ||
    rc=$?
  local elapsed=$((SECONDS - start)) runs findings line
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $runs ]] || runs=$(grep -ao '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  findings=$(find "$dir/findings" -type f | wc -l)
  if ((rc != 0 || findings > 0)); then
    touch "$dir/failed"
    line="$target: ${runs:-?} runs in ${elapsed} s, FINDING (exit $rc): $(ls "$dir/findings" | tr '\n' ' ')"
    line+=$'\n  '$(grep -a -m1 -E 'ERROR: |runtime error|property broken|terminate called|deadly signal' "$log" || true)
  else
    line="$target: ${runs:-?} runs in ${elapsed} s, no findings"
  fi
  echo "$line" >"$dir/summary"
}

for target in "${built[@]}"; do
  echo "== $target: ${seconds}s (log: $work/$target/log.txt)"
  fuzz "$target" &
done
wait
for target in "${built[@]}"; do
  summary+=("$(cat "$work/$target/summary")")
  if [[ -e $work/$target/failed ]]; then
    status=1
    found=1
  fi
done

echo
printf '%s\n' "${summary[@]}"
if ((found != 0)); then
  echo "findings under $work"
else
  rm -rf "$work"
fi
exit $status
