#!/usr/bin/env bash
# The service against abusive callers, one scenario at a time, each on a fresh service
# over a throwaway stack on loopback (PostgreSQL, the Pandoc server, the session server):
#
#   watch    WATCHES   grpc.health.v1.Health/Watch streams held open
#   reflect  REFLECTS  server reflection streams held open
#   stall    STALLS    creation streams without a deadline that stop sending
#   idle     IDLES     connections that send the HTTP/2 preface and then nothing
#   reset    RESETS    HEADERS+RST_STREAM pairs on one connection (2 frames each)
#
# For each it prints: the abusers the service holds (and refuses), ReadProblem p50/p99 at
# concurrency 4 before and while they are held, and the service's threads and RSS before,
# during and after (3 s after the abusers left). For reset, "during" is while the frames
# arrive, and the service's CPU seconds for them are printed.
#
# Knobs: BUILD_DIR (the instruments, default build), SERVICE_BIN (the service binary to
# measure, default $BUILD_DIR/tester-service), SCENARIOS (default all five, in order),
# WATCHES=10000 REFLECTS=1000 STALLS=1000 IDLES=19500 RESETS=100000, READ_TIME=3s, and
# SERVICE_ENV (extra "NAME=value" lines for the service's .env).
# IDLES stays below the per-process descriptor limit (ulimit -n) of client and service.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh

build=$(build_dir)
service_bin=${SERVICE_BIN:-$build/tester-service}
scenarios=${SCENARIOS:-watch reflect stall idle reset}
read_time=${READ_TIME:-3s}
declare -A counts=([watch]=${WATCHES:-10000} [reflect]=${REFLECTS:-1000} [stall]=${STALLS:-1000}
  [idle]=${IDLES:-19500} [reset]=${RESETS:-100000})
if [ -z "${NO_BUILD:-}" ]; then
  scripts/setup.sh >/dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" --target tester-service pandoc-http-server session-dev-server load abuse \
    >/dev/null
fi

me=abuse
wait_tries=400
stack_dir tester-abuse
service_pid=
cleanup() {
  stop_pids "${pids[@]}" ${service_pid:+"$service_pid"}
  stop_pg
  rm -rf "$work"
}

start_seeded_pg
start_helpers "$build" abuse
wait_port "$session_port"
wait_port "$pandoc_port"
service_dir "$work/run"

start_service() {
  # A free port can be taken by someone else before the service binds it: try another.
  for attempt in 1 2 3; do
    service_port=$(free_port)
    service_env "$work/run" "$service_port" "$dsn" "${SERVICE_ENV:-}"
    (cd "$work/run" && exec "$service_bin") 2>"$work/service.log" &
    service_pid=$!
    wait_port "$service_port" 2>/dev/null && kill -0 "$service_pid" 2>/dev/null && break
    wait "$service_pid" 2>/dev/null || true
    if [ "$attempt" = 3 ]; then
      cat "$work/service.log" >&2
      exit 1
    fi
  done
  # One call of each kind first, so that "before" is a warm service.
  "$build/load" --address "127.0.0.1:$service_port" --method read --id 1 --token "$token" \
    --concurrency 4 --duration 1s --warmup 0 >/dev/null 2>&1 || true
}
stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
# "threads rss_MiB" of the service.
usage() {
  awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {printf "%d %.0f", t, r/1024}' \
    "/proc/$service_pid/status" 2>/dev/null || echo "- -"
}
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14+$15)/hz}' "/proc/$service_pid/stat"
}
# The service's CPU seconds once it has settled: the work a flood leaves queued is done
# after the last frame was read, so wait until a second passes with under 0.05 s of CPU.
quiet_cpu_seconds() {
  local before now
  now=$(cpu_seconds)
  for _ in $(seq 300); do
    before=$now
    sleep 1
    now=$(cpu_seconds)
    if [ "$(echo "$now - $before < 0.05" | bc)" = 1 ]; then break; fi
  done
  echo "$before"
}
# "p50 p99" of ReadProblem in µs, and the failed calls.
reads() {
  local out
  out=$("$build/load" --address "127.0.0.1:$service_port" --method read --id 1 --token "$token" \
    --concurrency 4 --channels 4 --processes 1 --duration "$read_time" --warmup 0.5s \
    --timeout 5s --json 2>/dev/null || true)
  if [ -z "$out" ]; then echo "- - -"; return; fi
  jq -r '"\(.latency_us.p50 // "-" | floor? // .) \(.latency_us.p99 // "-" | floor? // .) \(.failed)"' \
    <<<"$out"
}

printf '%-8s %7s %16s %14s %14s %12s %12s %12s\n' scenario abusers "held/refused" \
  "read p50/p99" "during p50/p99" "thr/MiB bef" "during" "after"
for s in $scenarios; do
  n=${counts[$s]}
  start_service
  read -r t0 m0 <<<"$(usage)"
  read -r p50a p99a fa <<<"$(reads)"
  : >"$work/abuse.out"
  if [ "$s" = reset ]; then
    # Alone first, for the service's CPU time; then again under the reads.
    cpu0=$(cpu_seconds)
    "$build/abuse" --address "127.0.0.1:$service_port" --kind reset --count "$n" \
      >"$work/abuse.out" 2>&1 || true
    cpu1=$(quiet_cpu_seconds)
    held="$(tr -d '\n' <"$work/abuse.out"), service CPU $(echo "$cpu1 - $cpu0" | bc) s"
    "$build/abuse" --address "127.0.0.1:$service_port" --kind reset --count "$n" \
      >/dev/null 2>&1 &
    abuser=$!
    read -r p50b p99b fb <<<"$(reads)"
    read -r t1 m1 <<<"$(usage)"
    wait "$abuser" || true
  else
    "$build/abuse" --address "127.0.0.1:$service_port" --kind "$s" --count "$n" \
      --token "$token" >"$work/abuse.out" 2>&1 &
    abuser=$!
    for _ in $(seq 1800); do
      grep -q '^held' "$work/abuse.out" && break
      kill -0 "$abuser" 2>/dev/null || break
      sleep 0.1
    done
    held=$(awk '/^held/ {print $2 "/" $4}' "$work/abuse.out")
    read -r t1 m1 <<<"$(usage)"
    read -r p50b p99b fb <<<"$(reads)"
    kill -TERM "$abuser" 2>/dev/null || true
    wait "$abuser" 2>/dev/null || true
  fi
  sleep 3
  read -r t2 m2 <<<"$(usage)"
  fails=""
  if [ "${fa:-0}" != 0 ] || [ "${fb:-0}" != 0 ]; then fails="failed reads: ${fa:-?} before, ${fb:-?} during"; fi
  printf '%-8s %7s %16s %14s %14s %12s %12s %12s\n' "$s" "$n" "${held:--}" "$p50a/$p99a" \
    "$p50b/$p99b" "$t0/$m0" "$t1/$m1" "$t2/$m2"
  if [ -n "$fails" ]; then echo "         $fails"; fi
  stop_service
done
echo "(latencies in µs; thr/MiB: service threads / resident MiB)"
