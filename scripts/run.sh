#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on a local
# stack: a PostgreSQL cluster under .local/ (created once, reused after) with the reference
# schema, and a .env for it (written only when there is none). Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build --target tester-service

state="$root/.local/pg"
bin=$(pg_bin)
mkdir -p "$state"
if [ ! -f "$state/data/PG_VERSION" ]; then
  echo "run: creating the local PostgreSQL cluster in $state"
  port=$(free_port)
  random_secret >"$state/password"
  chmod 600 "$state/password"
  mkdir -p "$state/data" "$state/socket"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres "$state"
  fi
  as_pg "$bin/initdb" -D "$state/data" -U tester --auth=scram-sha-256 \
    --pwfile="$state/password" -E UTF8 >"$state/initdb.log"
  echo "$port" >"$state/port"
fi
port=$(cat "$state/port")
password=$(cat "$state/password")

stop_cluster() { as_pg "$bin/pg_ctl" -D "$state/data" -m fast stop >/dev/null 2>&1 || true; }
if ! as_pg "$bin/pg_ctl" -D "$state/data" status >/dev/null 2>&1; then
  as_pg "$bin/pg_ctl" -D "$state/data" -w -l "$state/server.log" \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$state/socket" start >/dev/null
fi
trap stop_cluster EXIT

export PGPASSWORD="$password"
psql() { command psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tester "$@"; }
if ! psql -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='tester'" | grep -q 1; then
  psql -d postgres -c "CREATE DATABASE tester"
fi
psql -d tester -f deploy/schema.sql >/dev/null
unset PGPASSWORD

if [ ! -f .env ]; then
  echo "run: writing .env for the local stack"
  cat >.env <<ENV
ENV=dev
ADDRESS=127.0.0.1:${ADDRESS_PORT:-50051}
POSTGRES_DSN=postgres://tester:${password}@127.0.0.1:${port}/tester?sslmode=disable
PANDOC=http://127.0.0.1:${PANDOC_PORT:-50052}/
AUTH=127.0.0.1:${AUTH_PORT:-50053}
ENV
  chmod 600 .env
fi

echo "run: PostgreSQL on 127.0.0.1:$port; the service reads .env (Ctrl-C stops both)"
build/tester-service &
service=$!
trap 'kill -TERM $service 2>/dev/null || true; wait $service 2>/dev/null || true; stop_cluster' EXIT
trap 'exit 0' INT TERM
wait $service
