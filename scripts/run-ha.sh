#!/usr/bin/env bash
# The local stack across two replicas on a highly available database, in the foreground:
#   - PostgreSQL 15 under pg_auto_failover (deploy/ha/ha-cluster.sh): a monitor and two
#     nodes with synchronous replication, made afresh in a temporary folder on every run
#     (nothing is kept between runs), with the schema and the three seeded users;
#   - the Pandoc conversion server and the session dev server, as scripts/run.sh starts them
#     (tokens in .local/tokens, shared with scripts/run.sh);
#   - two tester-service replicas on the same database, each in a working folder of its own
#     under .local/replica-N (its own out.txt; the example policy ./opa/all.rego), at most
#     40 database connections each (the nodes allow 100).
# Ctrl-C (or closing the terminal, or SIGTERM) stops all of it and removes the database;
# started in the background from a script, stop it with SIGTERM. Logs are appended under
# .local/ha/ (the Pandoc and session servers', each replica's, the database teardown's).
#
# Environment:
#   ADDRESS_PORT, ADDRESS_PORT2            the replicas' ports (default 50051, 50052)
#   PANDOC_PORT, AUTH_PORT                 the Pandoc server (3030), the session server (50053)
#   METRICS_PORT, METRICS_PORT2            the replicas' metrics endpoints (9464, 9465)
#   BUILD_TYPE                             CMake build type of build/ (RelWithDebInfo)
#   TESTER_PREBUILT=DIR                    use the binaries in DIR as they are: no setup, no build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

state="$root/.local"
mkdir -p "$state"
exec 9>>"$state/run-ha.lock"
if ! flock -n 9; then
  echo "run-ha: a highly available stack is already running from this checkout" >&2
  exit 1
fi
# Its own logs, kept from run to run (appended), apart from scripts/run.sh's.
logs="$state/ha"
mkdir -p "$logs"

if [ -n "${TESTER_PREBUILT:-}" ]; then
  build=$TESTER_PREBUILT
else
  scripts/setup.sh
  configure_build
  cmake --build build --target tester-service pandoc-http-server session-dev-server problemctl
  build=build
fi
build=$(cd "$build" && pwd)

make_tokens "$state/tokens"

ports=("${ADDRESS_PORT:-50051}" "${ADDRESS_PORT2:-50052}")
metrics_ports=("${METRICS_PORT:-9464}" "${METRICS_PORT2:-9465}")
pandoc_port=${PANDOC_PORT:-3030}
auth_port=${AUTH_PORT:-50053}
for p in "${ports[@]}" "${metrics_ports[@]}" "$pandoc_port" "$auth_port"; do
  if answers 127.0.0.1 "$p"; then
    # This checkout's own scripts/run.sh holds its lock while it runs.
    if ! flock -n "$state/run.lock" true 2>/dev/null; then
      echo "run-ha: port $p is taken by scripts/run.sh of this checkout" \
        "(pid $(cat "$state/run.pid" 2>/dev/null || echo unknown)): stop it first, or choose" \
        "other ports with ADDRESS_PORT, ADDRESS_PORT2, PANDOC_PORT, AUTH_PORT" >&2
    else
      echo "run-ha: port $p is taken by another program; choose others with ADDRESS_PORT," \
        "ADDRESS_PORT2, PANDOC_PORT, AUTH_PORT" >&2
    fi
    exit 1
  fi
done

ha=$(mktemp -d "${TMPDIR:-/tmp}/tester-ha.XXXXXX")
rmdir "$ha"
pids=()
stopped=0
stop_all() {
  # Once, whether the run ends or a signal ends it (the traps are not changed from inside
  # a trap: bash mishandles that).
  [ "$stopped" = 0 ] || return 0
  stopped=1
  stop_pids "${pids[@]}"
  # What the teardown says is kept: a cluster left behind can then be explained.
  if [ -d "$ha" ] && ! "$root/deploy/ha/ha-cluster.sh" down "$ha" >>"$logs/down.log" 2>&1; then
    echo "run-ha: the database did not stop cleanly; see .local/ha/down.log" >&2
  fi
  echo "run-ha: the highly available stack is stopped and its database removed" >&2
}
trap stop_all EXIT
trap 'exit 0' INT TERM HUP

fail() { die_quoting run-ha "$@"; }

echo "run-ha: starting the highly available PostgreSQL (monitor and two nodes) in $ha"
dsn=$("$root/deploy/ha/ha-cluster.sh" up "$ha" --owner $$ 9>&-) || fail "the database did not come up"
psql -X -q -v ON_ERROR_STOP=1 "$dsn" -c \
  "INSERT INTO users (user_id, role) VALUES (1, 3), (2, 2), (3, 1) ON CONFLICT (user_id) DO NOTHING"

for log in pandoc session replica-1 replica-2 down; do
  echo "== scripts/run-ha.sh, $(date -u +%Y-%m-%dT%H:%M:%SZ), pid $$" >>"$logs/$log.log"
done
"$build/pandoc-http-server" --listen "127.0.0.1:$pandoc_port" >>"$logs/pandoc.log" 2>&1 9>&- &
pids+=($!)
wait_up "the Pandoc server" "$!" "127.0.0.1:$pandoc_port" "$logs/pandoc.log"
"$build/session-dev-server" --tokens "$state/tokens" --listen "127.0.0.1:$auth_port" \
  >>"$logs/session.log" 2>&1 9>&- &
pids+=($!)
wait_up "the session server" "$!" "127.0.0.1:$auth_port" "$logs/session.log"

# Each replica: its own folder (out.txt), the checkout's policy, the settings in its
# environment (an empty .env, which the service needs).
for i in 1 2; do
  work="$state/replica-$i"
  mkdir -p "$work"
  : >"$work/.env"
  ln -sfn "$root/opa" "$work/opa"
  (cd "$work" && exec env ENV=dev ADDRESS="127.0.0.1:${ports[i - 1]}" POSTGRES_DSN="$dsn" \
    METRICS_ADDRESS="127.0.0.1:${metrics_ports[i - 1]}" \
    PANDOC="http://127.0.0.1:$pandoc_port/" AUTH="127.0.0.1:$auth_port" \
    POSTGRES_TX_TIMEOUT=10s POSTGRES_MAX_CONNS=40 SHUTDOWN_DRAIN=1s \
    "$build/tester-service" >>"$logs/replica-$i.log" 2>&1 9>&-) &
  pids+=($!)
  wait_up "tester-service replica $i" "$!" "127.0.0.1:${ports[i - 1]}" "$logs/replica-$i.log"
done

cat <<INFO
run-ha: highly available stack
  PostgreSQL        $dsn
                    monitor: $root/deploy/ha/ha-cluster.sh state $ha
  Pandoc server     http://127.0.0.1:$pandoc_port/ (log .local/ha/pandoc.log)
  Session service   127.0.0.1:$auth_port (tokens in .local/tokens, log .local/ha/session.log)
  tester-service    127.0.0.1:${ports[0]} and 127.0.0.1:${ports[1]} (logs .local/ha/replica-N.log)
  metrics           http://127.0.0.1:${metrics_ports[0]}/metrics and http://127.0.0.1:${metrics_ports[1]}/metrics
Tokens (export PROBLEMCTL_TOKEN=...):
$(print_tokens "$state/tokens")
Both replicas, round robin: $build/problemctl --address ipv4:127.0.0.1:${ports[0]},127.0.0.1:${ports[1]} --lb round_robin ...
A failover: $root/deploy/ha/ha-cluster.sh kill-node $ha \$($root/deploy/ha/ha-cluster.sh primary $ha)
Back again: $root/deploy/ha/ha-cluster.sh start-node $ha NODE   (the node that was killed; it rejoins as a standby)
Ctrl-C stops everything.
INFO

# Until a signal, or until both replicas have ended.
status=0
wait "${pids[-1]}" || status=$?
wait "${pids[-2]}" || status=$?
echo "run-ha: the replicas ended (exit status $status); stopping the stack" >&2
exit "$status"
