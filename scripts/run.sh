#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on a local stack:
#   - a PostgreSQL cluster under .local/pg (created once, reused after) with the reference
#     schema and three seeded users (an admin, a moderator, a participant);
#   - the Pandoc conversion server (tools/pandoc-http-server) over Debian's pandoc;
#   - the session dev server (tools/session-dev-server) with a token for each seeded user;
#   - the service itself, reading .env and the example policy ./opa/all.rego.
# Ctrl-C (or closing the terminal, or SIGTERM) stops all of it. Started in the background
# from a script (`scripts/run.sh &`), it cannot see SIGINT, which bash ignores for such
# jobs: stop it with SIGTERM (kill PID) there.
#
# .env: written from .local/ and the port variables on every run, as long as its first line
# is the one this script writes; a .env without that line is the user's own and is used as
# it stands.
#
# scripts/run.sh --prometheus also starts Debian's Prometheus on a free loopback port,
# scraping the service's metrics endpoint every 5 s, and prints the address of its page.
#
# Environment:
#   ADDRESS_PORT, PANDOC_PORT, AUTH_PORT   local ports of the service (default 50051), the
#                                          Pandoc server (3030), the session server (50053)
#   METRICS_PORT                           the service's metrics endpoint (9464)
#   BUILD_TYPE                             CMake build type of build/ (RelWithDebInfo)
#   TESTER_PREBUILT=DIR                    use the binaries in DIR as they are: no setup, no
#                                          build (the tests of this script use it)
#
# One stack per checkout: a second run while one is up says so and exits 1, touching
# nothing of the first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

with_prometheus=0
for arg in "$@"; do
  case $arg in
    --prometheus) with_prometheus=1 ;;
    *) echo "usage: scripts/run.sh [--prometheus]" >&2; exit 2 ;;
  esac
done
if [ "$with_prometheus" = 1 ] && ! command -v prometheus >/dev/null; then
  echo "run: --prometheus needs Debian's prometheus (scripts/setup.sh installs it)" >&2
  exit 1
fi

state="$root/.local"
pg="$state/pg"
mkdir -p "$state"
setting() { sed -n "s/^$1=//p" .env 2>/dev/null | tail -n 1; }

# The lock lives as long as this run. Every process started below gets 9>&-, so that
# nothing outlives the run holding it.
exec 9>>"$state/run.lock"
if ! flock -n 9; then
  echo "run: a local stack is already running from this checkout" \
    "(scripts/run.sh, pid $(cat "$state/run.pid" 2>/dev/null || echo unknown)):" >&2
  echo "run: its service answers on $(setting ADDRESS) (settings in .env);" \
    "stop it first (Ctrl-C in its terminal) to start another" >&2
  exit 1
fi
echo $$ >"$state/run.pid"

if [ -n "${TESTER_PREBUILT:-}" ]; then
  build=$TESTER_PREBUILT
else
  scripts/setup.sh
  configure_build
  # Every tool the README uses against the stack.
  cmake --build build --target tester-service pandoc-http-server session-dev-server problemctl \
    rego-eval rego-test
  build=build
fi

# The session tokens of the seeded users: made once per checkout, never built in.
make_tokens "$state/tokens"

# PostgreSQL: the cluster, its password and its port are made together, once.
bin=$(pg_bin)
if [ ! -f "$pg/data/PG_VERSION" ]; then
  echo "run: creating the local PostgreSQL cluster in $pg"
  rm -rf "$pg"
  mkdir -p "$pg/data" "$pg/socket"
  random_secret >"$pg/password"
  chmod 600 "$pg/password"
  free_port >"$pg/port"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres "$pg"; fi
  as_pg "$bin/initdb" -D "$pg/data" -U tester --auth=scram-sha-256 \
    --pwfile="$pg/password" -E UTF8 >"$pg/initdb.log" 9>&-
fi
[ -s "$pg/port" ] || free_port >"$pg/port"
pg_port=$(cat "$pg/port")

# .env: ours is rewritten on every run, so that it always matches .local/ and the ports
# asked for now. (An earlier version of this script wrote the same settings without the
# first line; such a file is taken over too.)
env_mark="# Written by scripts/run.sh on every run; remove this line to keep your own settings."
written_by_run() {
  [ "$(head -n 1 .env)" = "$env_mark" ] && return 0
  ! grep -qvE '^(ENV|ADDRESS|POSTGRES_DSN|PANDOC|AUTH|METRICS_ADDRESS)=' .env &&
    grep -qE '^POSTGRES_DSN=postgres://tester:[0-9a-f]+@127\.0\.0\.1:[0-9]+/tester\?sslmode=disable$' .env
}
if [ ! -f .env ] || written_by_run; then
  cat >.env.new <<ENV
$env_mark
ENV=dev
ADDRESS=127.0.0.1:${ADDRESS_PORT:-50051}
POSTGRES_DSN=postgres://tester:$(cat "$pg/password")@127.0.0.1:$pg_port/tester?sslmode=disable
PANDOC=http://127.0.0.1:${PANDOC_PORT:-3030}/
AUTH=127.0.0.1:${AUTH_PORT:-50053}
METRICS_ADDRESS=127.0.0.1:${METRICS_PORT:-9464}
ENV
  chmod 600 .env.new
  mv .env.new .env
  own_env=0
else
  own_env=1
  echo "run: .env is your own (its first line is not the one scripts/run.sh writes): used as it is"
  [ -n "${ADDRESS_PORT:-}${PANDOC_PORT:-}${AUTH_PORT:-}" ] &&
    echo "run: ADDRESS_PORT, PANDOC_PORT and AUTH_PORT do not apply to your own .env" >&2
  case "$(setting POSTGRES_DSN)" in
    *"127.0.0.1:$pg_port/"* | *"port=$pg_port"*) ;;
    *) echo "run: note: POSTGRES_DSN in .env does not name the local cluster (127.0.0.1:$pg_port)" >&2 ;;
  esac
fi
address=$(setting ADDRESS)
pandoc_url=$(setting PANDOC)
pandoc_listen=$(echo "$pandoc_url" | sed -E 's#^[a-z]+://([^/]+).*#\1#')
auth=$(setting AUTH)
metrics=$(setting METRICS_ADDRESS)

# Every port must be free before anything starts, so that a clash is named at once.
# check_free WHAT HOST:PORT VARIABLE SETTING
check_free() {
  local host port
  host=$(host_of "$2")
  port=$(port_of "$2")
  answers "$host" "$port" || return 0
  echo "run: port $port ($1, $host:$port) is taken by another program;" >&2
  if [ "$3" = pg ]; then
    echo "run: delete .local/pg/port to have another one chosen" >&2
  elif [ "$own_env" = 0 ]; then
    echo "run: choose another with $3=PORT scripts/run.sh" >&2
  else
    echo "run: change $4 in your .env" >&2
  fi
  exit 1
}
pg_running() { as_pg "$bin/pg_ctl" -D "$pg/data" status >/dev/null 2>&1; }
pg_running || check_free PostgreSQL "127.0.0.1:$pg_port" pg
check_free "Pandoc server" "$pandoc_listen" PANDOC_PORT PANDOC
check_free "session server" "$auth" AUTH_PORT AUTH
check_free tester-service "$address" ADDRESS_PORT ADDRESS
[ -z "$metrics" ] || check_free "the metrics endpoint" "$metrics" METRICS_PORT METRICS_ADDRESS

pids=()
pg_ours=0
stopped=0
stop_all() {
  # Once, whether the run ends or a signal ends it (the traps are not changed from inside
  # a trap: bash mishandles that).
  [ "$stopped" = 0 ] || return 0
  stopped=1
  stop_pids "${pids[@]}"
  if [ "$pg_ours" = 1 ]; then
    as_pg "$bin/pg_ctl" -D "$pg/data" -m fast stop >/dev/null 2>&1 || true
  fi
  rm -f "$state/run.pid"
  echo "run: the local stack is stopped" >&2
}
trap stop_all EXIT
# Closing the terminal (SIGHUP) stops everything as Ctrl-C does.
trap 'exit 0' INT TERM HUP

# fail MESSAGE LOG: stops this run, quoting the end of the log.
fail() { die_quoting run "$@"; }

# The cluster is this checkout's own; one left running by a run that was killed (we hold
# the lock, so no run owns it now) is taken over and stopped with this one.
pg_ours=1
if ! pg_running; then
  as_pg "$bin/pg_ctl" -D "$pg/data" -w -l "$pg/server.log" \
    -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$pg/socket" \
    start >/dev/null 9>&- ||
    fail "PostgreSQL did not start on 127.0.0.1:$pg_port" "$pg/server.log"
fi
export PGPASSWORD=$(cat "$pg/password")
# The schema can be loaded twice; its "already exists" notices are not news.
export PGOPTIONS="-c client_min_messages=warning"
psql_tester() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U tester "$@"; }
if ! psql_tester -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='tester'" | grep -q 1; then
  psql_tester -d postgres -c "CREATE DATABASE tester"
fi
psql_tester -d tester -f deploy/schema.sql >/dev/null
psql_tester -d tester -c \
  "INSERT INTO users (user_id, role) VALUES (1, 3), (2, 2), (3, 1) ON CONFLICT (user_id) DO NOTHING" >/dev/null
unset PGPASSWORD PGOPTIONS

"$build/pandoc-http-server" --listen "$pandoc_listen" >"$state/pandoc.log" 2>&1 9>&- &
pids+=($!)
wait_up "the Pandoc server" "$!" "$pandoc_listen" "$state/pandoc.log"
"$build/session-dev-server" --tokens "$state/tokens" --listen "$auth" >"$state/session.log" 2>&1 9>&- &
pids+=($!)
wait_up "the session server" "$!" "$auth" "$state/session.log"
# The service logs to this terminal (ENV=dev: its start and every call).
"$build/tester-service" 9>&- &
pids+=($!)
wait_up tester-service "$!" "$address" ""

metrics_line="off (METRICS_ADDRESS in .env)"
[ -z "$metrics" ] || metrics_line="http://$metrics/metrics"
prometheus_line=""
if [ "$with_prometheus" = 1 ] && [ -n "$metrics" ]; then
  prom_port=$(free_port)
  mkdir -p "$state/prometheus"
  cat >"$state/prometheus/prometheus.yml" <<PROM
global:
  scrape_interval: 5s
scrape_configs:
  - job_name: tester
    static_configs:
      - targets: ['$metrics']
PROM
  prometheus --config.file="$state/prometheus/prometheus.yml" \
    --storage.tsdb.path="$state/prometheus/data" \
    --web.listen-address="127.0.0.1:$prom_port" >"$state/prometheus.log" 2>&1 9>&- &
  pids+=($!)
  wait_up Prometheus "$!" "127.0.0.1:$prom_port" "$state/prometheus.log"
  prometheus_line="  Prometheus        http://127.0.0.1:$prom_port/ (scrapes the metrics every 5 s, log .local/prometheus.log)"
fi

problemctl=$build/problemctl
[ "$build" = build ] || problemctl=$(cd "$build" && pwd)/problemctl
cat <<INFO
run: local stack
  PostgreSQL        127.0.0.1:$pg_port (database tester; password in .local/pg/password)
  Pandoc server     $pandoc_url (log .local/pandoc.log)
  Session service   $auth (tokens in .local/tokens, log .local/session.log)
  tester-service    $address (policy ./opa/all.rego, settings .env)
  metrics           $metrics_line
$prometheus_line
Tokens (export PROBLEMCTL_TOKEN=... for $problemctl):
$(print_tokens "$state/tokens")
Try: $problemctl --address $address --token <admin token> create --name "A+B" \\
       --statement examples/sum/statement.tex --time-limit 1000 --memory-limit 256 \\
       --tests examples/sum/tests.txt
Ctrl-C stops everything.
INFO

status=0
wait "${pids[-1]}" || status=$?
echo "run: tester-service ended (exit status $status); stopping the stack" >&2
exit "$status"
