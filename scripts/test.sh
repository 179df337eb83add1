#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#
#   scripts/test.sh                           the normal build, in build/
#   scripts/test.sh --sanitize=address,undefined
#   scripts/test.sh --sanitize=thread [-R REGEX]
#                                             a sanitizer build in build-<sanitizers>/; -R picks
#                                             the tests to run (CTest's regular expression)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize=${1#--sanitize=} ;;
    -R) filter=(-R "$2"); shift ;;
    *) echo "usage: scripts/test.sh [--sanitize=LIST] [-R REGEX]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh

build=build
flags=()
if [ -n "$sanitize" ]; then
  build="build-${sanitize//,/-}"
  sanflags="-fsanitize=$sanitize -fno-omit-frame-pointer -fno-sanitize-recover=all"
  flags=(-DCMAKE_CXX_FLAGS="$sanflags" -DCMAKE_EXE_LINKER_FLAGS="$sanflags")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${flags[@]}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${filter[@]}"
