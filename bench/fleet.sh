#!/usr/bin/env bash
# Judges at scale, against references, in alternating pairs within every round, on two
# replicas over one throwaway cluster (fsync off), each replica with a file cache of its own:
#   - ReadFile of one 64 MiB file from a warm replica cache against bench-ref-download (the
#     same bytes streamed from memory): MiB/s each and the ratio;
#   - ExportPackage of a SIZE package against ReadFile of its files (the same bytes, warm):
#     MiB/s each and the ratio;
#   - a warm sync (nothing to download) of a revision of 1,000 tests: its median time, made
#     in-process (bench-sync-warm) and as the command (which adds its start);
#   - FLEET concurrent syncs of a FLEET_SIZE revision (half through each replica) against
#     FLEET concurrent raw downloads of the same bytes from bench-ref-download, each written
#     to a file as a judge keeps it: the rate of each and the ratio, and the files each
#     replica read from PostgreSQL (at most the revision's files, once per replica).
#
#   bench/fleet.sh
#
# The replicas take more downloads and threads at once than the defaults (a fleet's servers
# would): FLEET syncs of four downloads each.
#
# Environment: BUILD_DIR (default build/), SIZE (default 1 GiB), FLEET (default 64),
# FLEET_SIZE (default 128 MiB: FLEET copies land on the disk), ROUNDS (default 3), JOBS (each
# sync's downloads at once, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh
BUILD_DIR=$(build_dir)
SIZE=${SIZE:-$((1 << 30))}
FLEET=${FLEET:-64}
FLEET_SIZE=${FLEET_SIZE:-$((128 << 20))}
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-4}
for tool in tester-service load bench-package bench-ref-download problemctl bench-sync-warm \
  session-dev-server \
  pandoc-http-server; do
  [[ -x $BUILD_DIR/$tool ]] || { echo "fleet.sh: $BUILD_DIR/$tool not built" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "fleet.sh: jq not found" >&2; exit 2; }

me=fleet.sh
stack_dir bench-fleet
ref_pid=
cleanup() {
  [[ -n $ref_pid ]] && stop_pids "$ref_pid"
  stop_pids "${pids[@]}"
  stop_pg
  rm -rf "$work"
}
start_pg "-c max_wal_size=8GB -c max_connections=300"
q() { psql -X -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d judge -c "$1"; }
psql -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE judge"
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d judge \
  -f deploy/schema.sql >/dev/null
q "INSERT INTO users (user_id, role) VALUES (1, 3)" >/dev/null
start_helpers "$BUILD_DIR" bench
declare -A addr=() metrics=()
for name in a b; do
  port=$(free_port)
  mport=$(free_port)
  service_dir "$work/$name"
  service_env "$work/$name" "$port" "host=127.0.0.1 port=$pg_port dbname=judge user=postgres" \
    "FILE_CACHE_DIR=$work/$name/cache
METRICS_ADDRESS=127.0.0.1:$mport
SERVER_MAX_DOWNLOADS=512
SERVER_MAX_THREADS=1024"
  (cd "$work/$name" && exec "$BUILD_DIR/tester-service") 2>"$work/$name.log" &
  pids+=($!)
  addr[$name]=127.0.0.1:$port
  metrics[$name]=$mport
  wait_port "$port"
done

# call ADDR METHOD ARGS...: seconds of COUNT (default 1) calls in a row.
call() {
  local a=$1 method=$2 json rc=0
  shift 2
  json=$("$BUILD_DIR/load" --address "$a" --method "$method" --token "$token" \
    --count "${COUNT:-1}" --warmup 0 --timeout 30m --max-time 30m --json "$@") || rc=$?
  [[ $rc == 0 ]] || { echo "fleet.sh: $method failed ($rc)" >&2; exit 1; }
  jq -r ".latency_us.mean * ${COUNT:-1} / 1e6" <<<"$json"
}
mib() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.0f", b / 1048576 / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
db_reads() {
  curl -s "http://127.0.0.1:${metrics[$1]}/metrics" | awk '/^tester_file_database_reads_total / {print $2}'
}
start_ref() {  # start_ref SIZE: bench-ref-download of SIZE bytes; sets ref_addr
  "$BUILD_DIR/bench-ref-download" --listen 127.0.0.1:0 --size "$1" --chunk-size 1MiB \
    >"$work/ref.out" 2>&1 &
  ref_pid=$!
  for _ in $(seq 100); do
    ref_addr=$(sed -n '1s/^listening on //p' "$work/ref.out")
    [[ -n $ref_addr ]] && return 0
    sleep 0.05
  done
  echo "fleet.sh: bench-ref-download did not start" >&2
  exit 1
}
stop_ref() { kill "$ref_pid"; wait "$ref_pid" 2>/dev/null || true; ref_pid=; }

echo "making the packages" >&2
"$BUILD_DIR/bench-package" --out "$work/one.zip" --tests 1 --size $((64 << 20)) --store
"$BUILD_DIR/bench-package" --out "$work/big.zip" --tests 64 --size "$SIZE" --store
"$BUILD_DIR/bench-package" --out "$work/many.zip" --tests 1000 --size $((4 << 20)) --store
"$BUILD_DIR/bench-package" --out "$work/fleet.zip" --tests 32 --size "$FLEET_SIZE" --store
import() { call "${addr[a]}" import --package "$1" --chunk-size 1MiB >/dev/null; q "SELECT max(id) FROM problems"; }
one=$(import "$work/one.zip")
big=$(import "$work/big.zip")
many=$(import "$work/many.zip")
fleet=$(import "$work/fleet.zip")
sha_of() {
  q "SELECT f.sha256 FROM revision_files r JOIN files f ON f.id = r.file_id
     WHERE r.problem_id = $1 AND r.path = 'data/secret/0001.in'"
}
one_sha=$(sha_of "$one")
big_sha=$(sha_of "$big")
export PROBLEMCTL_TOKEN=$token

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
COUNT=1 call "${addr[a]}" file --id "$one" --sha256 "$one_sha" >/dev/null  # warm
COUNT=1 call "${addr[a]}" export --id "$big" >/dev/null                     # warm
printf '%-5s %9s %9s %6s %9s %9s %6s %10s %11s %11s %6s %14s\n' round "cache" "ref" "c/r" \
  "export" "readfile" "e/f" "warm sync" "fleet sync" "fleet raw" "s/r" "db reads a/b"
for round in $(seq "$ROUNDS"); do
  # Each measure after a call that warms what it reads (the fleet's writes of the round
  # before push files out of memory).
  COUNT=1 call "${addr[a]}" file --id "$one" --sha256 "$one_sha" >/dev/null
  t_cache=$(COUNT=10 call "${addr[a]}" file --id "$one" --sha256 "$one_sha")
  start_ref $((64 << 20))
  t_ref=$(COUNT=10 call "$ref_addr" tests --id 1)
  stop_ref
  call "${addr[a]}" export --id "$big" >/dev/null
  t_export=$(call "${addr[a]}" export --id "$big")
  t_read=$(COUNT=64 call "${addr[a]}" file --id "$big" --sha256 "$big_sha")
  # A warm sync of 1,000 tests: the median of 21, in-process and as a command.
  rm -rf "$work/judge-many"
  warm=$("$BUILD_DIR/bench-sync-warm" --address "${addr[a]}" --token "$token" --problem "$many" \
    --dir "$work/judge-many" | awk '{printf "%.1f", $2}')
  cli=$(for _ in $(seq 21); do
    s=$(date +%s%N)
    "$BUILD_DIR/problemctl" --address "${addr[a]}" sync "$many" "$work/judge-many" >/dev/null 2>&1
    echo $(( ($(date +%s%N) - s) / 1000 ))
  done | sort -n | sed -n 11p)
  # The fleet: FLEET syncs at once, half through each replica, into folders of their own,
  # with caches that start cold; and FLEET raw downloads of the same bytes at once, each
  # written to a file as a judge keeps it. The two go first in turn, and each starts right
  # after the same warm-up: FLEET files of FLEET_SIZE written at once and removed. This VM
  # hands memory that stayed free for two seconds back to its host, and whoever takes it
  # again pays for it (perf: init_pages_in_batches, up to half of the judges' CPU when
  # they came first, under 1% after a warm-up); both sides now start from the same state.
  warm_memory() {
    local writers=()
    mkdir -p "$work/warm"
    for i in $(seq "$FLEET"); do
      dd if=/dev/zero of="$work/warm/$i" bs=1M count=$((FLEET_SIZE >> 20)) status=none &
      writers+=($!)
    done
    wait "${writers[@]}"
    rm -rf "$work/warm"
  }
  fleet_syncs() {
    for name in a b; do rm -rf "$work/$name/cache"/*; done
    reads_a=$(db_reads a) reads_b=$(db_reads b)
    rm -rf "$work"/judge-*[0-9]
    s=$(date +%s%N)
    syncs=()
    for i in $(seq "$FLEET"); do
      via=${addr[a]}
      ((i % 2 == 0)) && via=${addr[b]}
      "$BUILD_DIR/problemctl" --address "$via" sync "$fleet" "$work/judge-$i" --jobs "$JOBS" \
        >"$work/sync-$i.log" 2>&1 &
      syncs+=($!)
    done
    for p in "${syncs[@]}"; do
      wait "$p" || { echo "fleet.sh: a sync failed:" >&2; cat "$work"/sync-*.log | grep -v '^received' | head -5 >&2; exit 1; }
    done
    t_fleet=$(awk -v a="$s" -v b="$(date +%s%N)" 'BEGIN {print (b - a) / 1e9}')
    da=$(( $(db_reads a) - reads_a )) db=$(( $(db_reads b) - reads_b ))
    rm -rf "$work"/judge-*[0-9]
  }
  fleet_raw() {
    start_ref "$FLEET_SIZE"
    mkdir -p "$work/raw"
    t_raw=$("$BUILD_DIR/load" --address "$ref_addr" --method tests --id 1 --concurrency "$FLEET" \
      --count "$FLEET" --warmup 0 --timeout 30m --out-dir "$work/raw" --json | jq -r '.seconds')
    stop_ref
    rm -rf "$work/raw"
  }
  if ((round % 2 == 1)); then
    warm_memory
    fleet_syncs
    warm_memory
    fleet_raw
  else
    warm_memory
    fleet_raw
    warm_memory
    fleet_syncs
  fi
  printf '%-5s %9s %9s %6s %9s %9s %6s %10s %11s %11s %6s %14s\n' "$round" \
    "$(mib $((10 * (64 << 20))) "$t_cache")" "$(mib $((10 * (64 << 20))) "$t_ref")" \
    "$(ratio "$t_ref" "$t_cache")" \
    "$(mib "$SIZE" "$t_export")" "$(mib $((64 * (SIZE / 64))) "$t_read")" \
    "$(ratio "$t_read" "$t_export")" "$warm/$((cli / 1000)) ms" \
    "$(mib $((FLEET * FLEET_SIZE)) "$t_fleet")" "$(mib $((FLEET * FLEET_SIZE)) "$t_raw")" \
    "$(ratio "$t_raw" "$t_fleet")" "$da/$db"
done
echo "(MiB/s; export of $((SIZE >> 20)) MiB in 64 files; the fleet: $FLEET syncs of $((FLEET_SIZE >> 20)) MiB (32 tests, 67 files), $(( FLEET / 2 )) through each replica; db reads: files each replica read from PostgreSQL during the fleet's syncs)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
