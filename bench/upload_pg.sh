#!/usr/bin/env bash
# What keeping test data in PostgreSQL costs a creation: the service on a database with the
# judge tables (test data into "out.txt" and into problem_test_chunks), the same build on a
# database with only the specified tables (test data into "out.txt" only, as before), and
# bench-ref-stream (the raw stream), alternating A B C within every round. Brings up its own
# throwaway cluster (fsync off, as bench/run.sh), Pandoc, session server and both services
# on free loopback ports, and removes them again.
#
#   bench/upload_pg.sh
#
# Environment: BUILD_DIR (default build/ of this tree), SIZE (default 64MiB), CHUNKS
# (default "64KiB 1MiB"), COUNT uploads per run (default 3), ROUNDS (default 3),
# PG_OPTS (extra server settings, e.g. "-c shared_buffers=1GB"), OTHER_BIN (another build of
# tester-service, run on the judge database as well, for before/after comparisons).
# Rows: MiB/s (mean of the rounds) of each, the ratios pg / out.txt-only and pg / raw
# stream with their spread over the rounds, and the peak RSS of the service that keeps the
# data (VmHWM, reset to the current RSS before each run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh
BUILD_DIR=${BUILD_DIR:-$root/build}
SIZE=${SIZE:-64MiB}
CHUNKS=${CHUNKS:-64KiB 1MiB}
COUNT=${COUNT:-3}
ROUNDS=${ROUNDS:-3}
PG_OPTS=${PG_OPTS:-}
for tool in tester-service load bench-ref-stream session-dev-server pandoc-http-server; do
  [[ -x $BUILD_DIR/$tool ]] || { echo "upload_pg.sh: $BUILD_DIR/$tool not built" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "upload_pg.sh: jq not found" >&2; exit 2; }

me=upload_pg.sh
stack_dir bench-upload-pg
ref_pid=
cleanup() {
  [[ -n $ref_pid ]] && stop_pids "$ref_pid"
  stop_pids "${pids[@]}"
  stop_pg
  rm -rf "$work"
}

start_pg "$PG_OPTS"
psql_q() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@" >/dev/null; }
psql_q -d postgres -c "CREATE DATABASE judge" -c "CREATE DATABASE plain"
for db in judge plain; do
  psql_q -d $db -f deploy/schema.sql
  psql_q -d $db -c "INSERT INTO users (user_id, role) VALUES (1, 3)"
done
psql_q -d plain -c "DROP TABLE problem_test_chunks, problem_test_data, problem_statements"

start_helpers "$BUILD_DIR" bench

declare -A addr=() pid=()
services=(judge plain)
[[ -n ${OTHER_BIN:-} ]] && services+=(other)
for name in "${services[@]}"; do
  db=$name service=$BUILD_DIR/tester-service
  [[ $name == other ]] && db=judge service=$OTHER_BIN
  port=$(free_port)
  service_dir "$work/$name"
  service_env "$work/$name" "$port" "host=127.0.0.1 port=$pg_port dbname=$db user=postgres"
  (cd "$work/$name" && exec "$service") 2>"$work/$name.log" &
  pid[$name]=$!
  pids+=("${pid[$name]}")
  addr[$name]=127.0.0.1:$port
  wait_port "$port"
done

start_stream() {
  "$BUILD_DIR/bench-ref-stream" --listen 127.0.0.1:0 --out "$work/stream.out" >"$work/ref.out" 2>&1 &
  ref_pid=$!
  for _ in $(seq 100); do
    ref_addr=$(sed -n '1s/^listening on //p' "$work/ref.out")
    [[ -n $ref_addr ]] && return 0
    sleep 0.05
  done
  echo "upload_pg.sh: bench-ref-stream did not start" >&2
  exit 1
}

# upload ADDR CHUNK: prints "MiB/s failed".
upload() {
  local json rc=0
  json=$("$BUILD_DIR/load" --address "$1" --method create --token "$token" --concurrency 1 \
    --count "$COUNT" --warmup 0 --chunk-size "$2" --total-size "$SIZE" --json) || rc=$?
  [[ $rc == 0 || $rc == 3 ]] || { echo "upload_pg.sh: load failed ($rc)" >&2; exit 1; }
  echo "$(jq .mib_per_s <<<"$json") $(jq .failed <<<"$json")"
}

stats() {  # "a/b ..." -> "mean-ratio lo-hi" over the pairs
  printf '%s\n' "$@" | awk -F/ '$2 > 0 {r = $1 / $2; a += $1; b += $2; if (!n || r < lo) lo = r
    if (!n || r > hi) hi = r; n++} END {if (n) printf "%.2f %.2f-%.2f\n", a / b, lo, hi; else print "- -"}'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf '%-14s %9s %9s %9s %7s %11s %7s %11s %9s %4s\n' scenario "pg MiB/s" "txt MiB/s" \
  "raw MiB/s" "pg/txt" spread "pg/raw" spread "pg peak" err
for chunk in $CHUNKS; do
  p=() t=() r=() pt=() pr=() po=() peak=0 errs=0
  for round in $(seq "$ROUNDS"); do
    echo "$SIZE in $chunk chunks, round $round/$ROUNDS" >&2
    { echo 5 >"/proc/${pid[judge]}/clear_refs"; } 2>/dev/null || true
    read -r a e < <(upload "${addr[judge]}" "$chunk"); errs=$((errs + e))
    kib=$(awk '/^VmHWM:/ {print $2}' "/proc/${pid[judge]}/status")
    ((kib > peak)) && peak=$kib
    read -r b e < <(upload "${addr[plain]}" "$chunk"); errs=$((errs + e))
    start_stream
    read -r c e < <(upload "$ref_addr" "$chunk"); errs=$((errs + e))
    kill "$ref_pid"; wait "$ref_pid" 2>/dev/null || true; ref_pid=
    rm -f "$work/stream.out"
    if [[ -n ${addr[other]:-} ]]; then
      read -r o e < <(upload "${addr[other]}" "$chunk"); errs=$((errs + e))
      po+=("$a/$o")
    fi
    p+=("$a") t+=("$b") r+=("$c") pt+=("$a/$b") pr+=("$a/$c")
  done
  mean() { printf '%s\n' "$@" | awk '{s += $1; n++} END {printf "%.0f", s / n}'; }
  read -r rt st < <(stats "${pt[@]}")
  read -r rr sr < <(stats "${pr[@]}")
  printf '%-14s %9s %9s %9s %7s %11s %7s %11s %9s %4s\n' "$SIZE/$chunk" "$(mean "${p[@]}")" \
    "$(mean "${t[@]}")" "$(mean "${r[@]}")" "$rt" "$st" "$rr" "$sr" "$((peak / 1024)) MiB" "$errs"
  if [[ ${#po[@]} -gt 0 ]]; then
    read -r ro so < <(stats "${po[@]}")
    echo "  this build / OTHER_BIN: $ro (spread $so)"
  fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
rows=$(psql -X -At -h 127.0.0.1 -p "$pg_port" -U postgres -d judge \
  -c "SELECT count(*), coalesce(sum(size), 0) FROM problem_test_data WHERE problem_id IS NOT NULL")
echo "(judge database: $rows problems|bytes of test data kept)"
