#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#
#   scripts/test.sh           everything CI runs: the suite in build/, the suite again with
#                             the address and undefined-behaviour sanitizers in
#                             build-address-undefined/, then a short fuzz run of every
#                             libFuzzer target (FUZZ_SECONDS each, default 60, all at once),
#                             unless the run has already taken FUZZ_UNLESS_AFTER seconds
#                             (default 900)
#   scripts/test.sh --quick   the suite in build/ only
#   scripts/test.sh --thread-safety
#                             clang's thread-safety analysis of the libraries with guarded
#                             fields (also part of a full run, after the plain suite)
#   scripts/test.sh --sanitize=address,undefined
#   scripts/test.sh --sanitize=thread [-R REGEX]
#                             one sanitizer build in build-<sanitizers>/; -R picks the tests
#                             to run (CTest's regular expression). Without -R the thread
#                             sanitizer runs every test but those whose threads meet inside
#                             Debian's gRPC (see tsan_skipped below)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

mode=all
sanitize=""
filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --thread-safety) mode=thread-safety ;;
    --sanitize=*) mode=one; sanitize=${1#--sanitize=} ;;
    -R) filter=(-R "$2"); shift ;;
    *) echo "usage: scripts/test.sh [--quick | --thread-safety | --sanitize=LIST [-R REGEX]]" >&2; exit 2 ;;
  esac
  shift
done

# Debian builds gRPC without ThreadSanitizer, and gRPC's inline headers hand memory between
# its threads in ways the sanitizer cannot follow: every test that serves or calls over gRPC
# reports hundreds of races inside gRPC. The rest is our own concurrency: the context's
# cancellation, the logger's sampler, the connection pool, the policy engine's concurrent
# evaluations, the chunk hand-off, the Pandoc client and server.
tsan_skipped='^(transport|problemctl|startup|service|fault|failover|run_sh|bench_smoke)_test$'
if [[ ",$sanitize," == *,thread,* ]] && [ ${#filter[@]} -eq 0 ]; then
  filter=(-E "$tsan_skipped")
fi

if [ "$mode" = all ] || [ "$mode" = thread-safety ]; then scripts/setup.sh --fuzz; else scripts/setup.sh; fi

# suite SANITIZERS: configures, builds and runs the suite; no sanitizers for "".
suite() (
  local build=build flags=()
  if [ -n "$1" ]; then
    build="build-${1//,/-}"
    local sanflags="-fsanitize=$1 -fno-omit-frame-pointer -fno-sanitize-recover=all"
    # -O1 -g1: what the sanitizers need to report well, and about 40% less compile time than
    # -O2 -g (the sanitizer build is the longest part of a run on a small machine).
    flags=(-DCMAKE_CXX_FLAGS="$sanflags" -DCMAKE_EXE_LINKER_FLAGS="$sanflags"
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}
  fi
  echo "== tests${1:+ with -fsanitize=$1} in $build/"
  if [ -z "$1" ]; then
    configure_build  # as scripts/run.sh does: one build/ for both
  else
    # Warnings are errors here (our own development and CI), not in a user's build.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
      -DTESTER_WERROR=ON "${flags[@]}" >/dev/null
  fi
  cmake --build "$build"
  local log
  log=$(mktemp)
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${filter[@]}" | tee "$log"
  local rc=${PIPESTATUS[0]}
  # CI has every prerequisite of every test (root, pg_autoctl, the zone database, PID
  # namespaces, the conformance cases beside the checkout): a test that skips there has
  # lost what it needs, and the run fails rather than pass without it.
  # The conformance cases and the real packages live outside the repository: without them
  # beside the checkout, their tests have nothing to run.
  local skipped
  skipped=$(grep '(Skipped)' "$log" || true)
  if [ ! -d ../shared/rego-conformance ]; then
    skipped=$(grep -v 'rego_conformance' <<<"$skipped" || true)
  fi
  # So do the real problem packages.
  if [ ! -d ../shared/packages ]; then
    skipped=$(grep -v -e 'package_test' -e 'package_import_test' <<<"$skipped" || true)
  fi
  if [ "$rc" -eq 0 ] && [ "${CI:-}" = true ] && [ -n "$skipped" ]; then
    echo "== tests skipped in CI, where nothing should be:" >&2
    echo "$skipped" >&2
    rc=1
  fi
  rm -f "$log"
  return "$rc"
)

# Clang's thread-safety analysis of the libraries whose fields are guarded by mutexes
# (internal/lib/sync): a compile only, in build-thread-safety/. The forced include gives
# clang 14 the std::source_location that libstdc++ 12 declares only for newer compilers.
thread_safety() (
  echo "== thread-safety analysis (clang) in build-thread-safety/"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="" \
    -DCMAKE_CXX_FLAGS="-include $(pwd)/fuzz/source_location_compat.h -Wthread-safety -Werror=thread-safety" \
    >/dev/null
  cmake --build build-thread-safety --target sync_test tester_pg tester_pandoc tester_problem_server tester_storage \
    tester_session_client tester_transport
)

case $mode in
  quick) suite "" ;;
  one) suite "$sanitize" ;;
  thread-safety) thread_safety ;;
  all)
    suite ""
    thread_safety
    suite address,undefined
    if ((SECONDS < ${FUZZ_UNLESS_AFTER:-900})); then
      echo "== fuzzing, ${FUZZ_SECONDS:-60} s per target"
      scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
    else
      echo "== fuzzing skipped: the run has taken ${SECONDS} s already"
    fi
    ;;
esac
