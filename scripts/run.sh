#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on a local stack:
#   - a PostgreSQL cluster under .local/pg (created once, reused after) with the reference
#     schema and three seeded users (an admin, a moderator, a participant);
#   - the Pandoc conversion server (tools/pandoc-http-server) over Debian's pandoc;
#   - the session dev server (tools/session-dev-server) with a token for each seeded user;
#   - the service itself, reading .env (written for this stack when there is none) and the
#     example policy ./opa/all.rego.
# Ctrl-C stops all of it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build --target tester-service pandoc-http-server session-dev-server problemctl

state="$root/.local"
mkdir -p "$state"

# The session tokens of the seeded users: made once per checkout, never built in.
if [ ! -f "$state/tokens" ]; then
  {
    echo "# token user_id (user 1 is an admin, 2 a moderator, 3 a participant)"
    echo "admin-$(random_secret) 1"
    echo "moderator-$(random_secret) 2"
    echo "participant-$(random_secret) 3"
  } >"$state/tokens"
  chmod 600 "$state/tokens"
fi

# .env for the local stack, written only when there is none.
if [ ! -f .env ]; then
  if [ ! -f "$state/pg/password" ]; then
    mkdir -p "$state/pg"
    random_secret >"$state/pg/password"
    chmod 600 "$state/pg/password"
  fi
  [ -f "$state/pg/port" ] || free_port >"$state/pg/port"
  echo "run: writing .env for the local stack"
  cat >.env <<ENV
ENV=dev
ADDRESS=127.0.0.1:${ADDRESS_PORT:-50051}
POSTGRES_DSN=postgres://tester:$(cat "$state/pg/password")@127.0.0.1:$(cat "$state/pg/port")/tester?sslmode=disable
PANDOC=http://127.0.0.1:${PANDOC_PORT:-3030}/
AUTH=127.0.0.1:${AUTH_PORT:-50053}
ENV
  chmod 600 .env
fi
setting() { sed -n "s/^$1=//p" .env | tail -n 1; }
address=$(setting ADDRESS)
pandoc_url=$(setting PANDOC)
pandoc_listen=$(echo "$pandoc_url" | sed -E 's#^[a-z]+://([^/]+).*#\1#')
auth=$(setting AUTH)

# PostgreSQL.
pg="$state/pg"
bin=$(pg_bin)
if [ ! -f "$pg/data/PG_VERSION" ]; then
  echo "run: creating the local PostgreSQL cluster in $pg"
  mkdir -p "$pg/data" "$pg/socket"
  [ -f "$pg/password" ] || { random_secret >"$pg/password"; chmod 600 "$pg/password"; }
  [ -f "$pg/port" ] || free_port >"$pg/port"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres "$pg"; fi
  as_pg "$bin/initdb" -D "$pg/data" -U tester --auth=scram-sha-256 \
    --pwfile="$pg/password" -E UTF8 >"$pg/initdb.log"
fi
pg_port=$(cat "$pg/port")

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  as_pg "$bin/pg_ctl" -D "$pg/data" -m fast stop >/dev/null 2>&1 || true
}
trap stop_all EXIT
trap 'exit 0' INT TERM

if ! as_pg "$bin/pg_ctl" -D "$pg/data" status >/dev/null 2>&1; then
  as_pg "$bin/pg_ctl" -D "$pg/data" -w -l "$pg/server.log" \
    -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$pg/socket" \
    start >/dev/null
fi
export PGPASSWORD=$(cat "$pg/password")
psql_tester() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U tester "$@"; }
if ! psql_tester -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='tester'" | grep -q 1; then
  psql_tester -d postgres -c "CREATE DATABASE tester"
fi
psql_tester -d tester -f deploy/schema.sql >/dev/null
psql_tester -d tester -c \
  "INSERT INTO users (user_id, role) VALUES (1, 3), (2, 2), (3, 1) ON CONFLICT (user_id) DO NOTHING" >/dev/null
unset PGPASSWORD

build/pandoc-http-server --listen "$pandoc_listen" >"$state/pandoc.log" 2>&1 &
pids+=($!)
build/session-dev-server --tokens "$state/tokens" --listen "$auth" >"$state/session.log" 2>&1 &
pids+=($!)

cat <<INFO
run: local stack
  PostgreSQL        127.0.0.1:$pg_port (database tester; password in .local/pg/password)
  Pandoc server     $pandoc_url (log .local/pandoc.log)
  Session service   $auth (tokens in .local/tokens, log .local/session.log)
  tester-service    $address (policy ./opa/all.rego, settings .env)
Tokens (export PROBLEMCTL_TOKEN=... for build/problemctl):
$(grep -v '^#' "$state/tokens" | awk '{ role = ($2 == 1 ? "admin" : $2 == 2 ? "moderator" : "participant"); printf "  %-12s %s\n", role, $1 }')
Try: build/problemctl --address $address --token <admin token> create --name "A+B" \\
       --statement examples/sum/statement.tex --time-limit 1000 --memory-limit 256 \\
       --tests examples/sum/tests.txt
Ctrl-C stops everything.
INFO

build/tester-service &
pids+=($!)
wait "${pids[-1]}"
