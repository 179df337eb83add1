#!/usr/bin/env bash
# Brings up the whole local stack in the background on free loopback ports (a throwaway
# PostgreSQL cluster, the Pandoc server, the session server and the service, in a temporary
# working directory), runs the fixed scenarios of bench/scenarios.sh against it, prints the
# table, and removes everything again. A second service runs on a database of the same
# cluster that has only the four original tables (its old-schema mode: test data go to
# out.txt only), as the reference of the creations. The knobs of scenarios.sh apply (DURATION, PAIRS, ...);
# BUILD_DIR (default build) is the build folder to use.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh

build=$(build_dir)
export BUILD_DIR=$build
scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
if ! out=$(cmake --build "$build" --target tester-service pandoc-http-server session-dev-server \
  load bench-ref-read bench-ref-empty bench-ref-stream bench-ref-download rego_bench 2>&1); then
  echo "$out" >&2
  exit 1
fi

me=bench
stack_dir tester-bench
# PostgreSQL: throwaway, trust authentication on loopback only, durability off.
start_seeded_pg
# The old-schema database: the reference schema without the tables that the four original
# ones (problems, testgroups, tests, users) do not include.
old_dsn="host=127.0.0.1 port=$pg_port dbname=tester_old user=postgres"
create_db tester_old
extra=$(psql -X -q -tA -h 127.0.0.1 -p "$pg_port" -U postgres -d tester_old -c "
  SELECT string_agg(quote_ident(tablename), ', ') FROM pg_tables WHERE schemaname = 'public'
    AND tablename NOT IN ('problems', 'testgroups', 'tests', 'users')")
if [[ -n $extra ]]; then
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d tester_old \
    -c "DROP TABLE $extra CASCADE" >/dev/null
fi
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d tester_old \
  -c "INSERT INTO users (user_id, role) VALUES (1, 3)" >/dev/null

start_helpers "$build" bench

# start_service NAME DSN: the service in $work/NAME on a free port; sets service_port and
# service_pid.
start_service() {
  service_port=$(free_port)
  service_dir "$work/$1"
  service_env "$work/$1" "$service_port" "$2"
  (cd "$work/$1" && exec "$build/tester-service") 2>"$work/$1.log" &
  service_pid=$!
  pids+=("$service_pid")
}
start_service run "$dsn"
main_port=$service_port main_pid=$service_pid
start_service run-old "$old_dsn"
old_port=$service_port old_pid=$service_pid
wait_port "$session_port"
wait_port "$pandoc_port"
wait_port "$main_port"
wait_port "$old_port"

bench/scenarios.sh --service "127.0.0.1:$main_port" --service-pid "$main_pid" \
  --old-service "127.0.0.1:$old_port" --old-service-pid "$old_pid" \
  --session "127.0.0.1:$session_port" --dsn "$dsn" --token "$token" --id 1 --user-id 1

# Policy decisions on the example policy (opa/all.rego) and the partial-set policy of
# rego_bench, in-process: one thread, all cores.
echo
printf '%-32s %12s %14s\n' "policy decision" "ns/decision" "decisions/s"
"$build/rego_bench" --benchmark_filter='^Decide/(example|partial_sets)(_every_rule)?/' \
  --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
  jq -r '.benchmarks[] | [(.name | sub("Decide/"; "") | sub("/real_time/"; ", ")),
    (.real_time * .threads | floor | tostring), (.items_per_second | floor | tostring)] | @tsv' |
  while IFS=$'\t' read -r name ns rate; do printf '%-32s %12s %14s\n' "$name" "$ns" "$rate"; done
echo "(ns/decision is the time one thread spends on a decision: wall time x threads;"
echo " _every_rule: no values reused between decisions, as for inputs that never repeat)"
