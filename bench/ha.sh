#!/usr/bin/env bash
# Figures of the highly available setup (deploy/ha), on free loopback ports, everything
# removed afterwards:
#   1. the failover timeline: kill -9 of the primary node to the first successful creation
#      and the first successful read through two round-robin replicas (FAILOVERS runs of
#      failover_test's PrimaryNodeKilled, default 5; the median and every run);
#   2. ReadProblem throughput at concurrency 64 through one replica and through two
#      (round robin), on the same HA database, in alternating pairs (PAIRS, default 3);
#   3. creation throughput with synchronous replication (the cluster's own setting) and
#      without it (synchronous_commit=local for the service's sessions), alternating, and
#      the same pair for bare commits (pgbench, one INSERT per transaction, 8 clients).
# Within a pair the order alternates (AB, BA, ...), so that a drift of the machine's load
# does not favour one side.
# Needs root (pg_autoctl runs as the postgres user). DURATION (default 10s) per run;
# BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh

build=$(build_dir)
duration=${DURATION:-10s}
pairs=${PAIRS:-3}
failovers=${FAILOVERS:-5}
[ "$(id -u)" -eq 0 ] || { echo "bench/ha: needs root (pg_autoctl runs as postgres)" >&2; exit 1; }
cmake --build "$build" --target tester-service pandoc-http-server session-dev-server load \
  problemctl failover_test >/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# 1. Failover timeline.
echo "failover timeline (kill -9 of the primary node; two replicas, round robin)"
writes=()
reads=()
for i in $(seq "$failovers"); do
  out=$(TESTER_SOURCE_DIR=$root TESTER_BUILD_DIR=$build "$build/tests/failover_test" \
    --gtest_filter='*PrimaryNodeKilled' 2>&1) || { echo "$out" | tail -20 >&2; exit 1; }
  w=$(echo "$out" | sed -n 's/.*creations:.*outage: \([0-9.]*\) s/\1/p')
  r=$(echo "$out" | sed -n 's/.*reads:.*outage: \([0-9.]*\) s/\1/p')
  writes+=("$w")
  reads+=("$r")
  echo "  run $i: first creation after $w s, first read after $r s"
done
echo "  median of $failovers: creation $(printf '%s\n' "${writes[@]}" | median) s," \
  "read $(printf '%s\n' "${reads[@]}" | median) s"

# 2 and 3: one HA database, two replicas.
me=bench/ha
wait_tries=300
wait_step=0.1
stack_dir tester-ha-bench
cleanup() {
  stop_pids "${pids[@]}"
  deploy/ha/ha-cluster.sh down "$work/db" 2>/dev/null || true
  rm -rf "$work"
}

dsn=$(deploy/ha/ha-cluster.sh up "$work/db" --owner $$)
seed_problem "$dsn"
start_helpers "$build" bench

# replica NAME PORT DSN
replica() {
  service_dir "$work/$1"
  : >"$work/$1/.env"
  (cd "$work/$1" && exec env ENV=prod ADDRESS="127.0.0.1:$2" POSTGRES_DSN="$3" \
    PANDOC="http://127.0.0.1:$pandoc_port/" AUTH="127.0.0.1:$session_port" \
    POSTGRES_MAX_CONNS=40 "$build/tester-service") 2>"$work/$1.log" &
  pids+=($!)
  wait_port "$2"
}
p1=$(free_port)
p2=$(free_port)
p3=$(free_port)
replica r1 "$p1" "$dsn"
replica r2 "$p2" "$dsn"
# The same database, the service's sessions not waiting for the standby.
replica r3 "$p3" "$dsn&options=-c%20synchronous_commit%3Dlocal"
wait_port "$session_port"
wait_port "$pandoc_port"

# rate ARGS...: calls per second of one load run.
rate() {
  "$build/load" --json --duration "$duration" --token "$token" "$@" |
    jq -r '"\(.calls_per_second // .calls_per_s // (.ok / .seconds) | floor) \(.failed)"'
}

echo
echo "ReadProblem, concurrency 64, on the HA database (calls/s; failed calls)"
read_one() { rate --address "127.0.0.1:$p1" --method read --id 1 --concurrency 64; }
read_two() {
  rate --address "ipv4:127.0.0.1:$p1,127.0.0.1:$p2" --lb round_robin --method read --id 1 \
    --concurrency 64
}
for i in $(seq "$pairs"); do
  if ((i % 2)); then one=$(read_one); two=$(read_two); else two=$(read_two); one=$(read_one); fi
  echo "  pair $i: one replica $one; two replicas (round robin) $two"
done

echo
echo "CreateProblem (64 KiB of tests), concurrency 8 (calls/s; failed calls)"
create_at() { rate --address "127.0.0.1:$1" --method create --total-size 65536 --concurrency 8; }
for i in $(seq "$pairs"); do
  if ((i % 2)); then
    sync=$(create_at "$p1"); local_=$(create_at "$p3")
  else
    local_=$(create_at "$p3"); sync=$(create_at "$p1")
  fi
  echo "  pair $i: synchronous replication $sync; commit local only $local_"
done

echo
echo "bare commits: pgbench, one problem INSERT per transaction, 8 clients (transactions/s)"
echo "INSERT INTO problems (name, description, time_limit, memory_limit) VALUES ('commit', 'd', 1, 1);" \
  >"$work/insert.sql"
# commits SETTING: transactions per second with synchronous_commit=SETTING.
commits() {
  PGOPTIONS="-c synchronous_commit=$1" pgbench -n -f "$work/insert.sql" -c 8 -j 4 \
    -T "${duration%s}" "$dsn" 2>/dev/null | sed -n 's/^tps = \([0-9]*\).*/\1/p'
}
for i in $(seq "$pairs"); do
  if ((i % 2)); then on=$(commits on); off=$(commits local); else off=$(commits local); on=$(commits on); fi
  echo "  pair $i: synchronous replication $on; commit local only $off"
done
