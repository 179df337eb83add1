# The throwaway stack of the bench scripts, on free loopback ports: a working folder, a
# PostgreSQL cluster in it, the session and Pandoc servers, and the folders of the services.
# Sourced, not run, from the root of the checkout; brings scripts/lib.sh with it.
#
# Settings of the sourcing script (set before the calls that use them):
#   me           what messages start with ("bench: nothing listens on port 5")
#   wait_tries   how many times wait_port tries a port (default 200)
#   wait_step    the seconds between two tries (default 0.05)
# It reads root (the checkout) and keeps work (the folder), pids (processes stopped on exit),
# bin (PostgreSQL's binaries), pg_port, dsn, token, session_port and pandoc_port.
. scripts/lib.sh

# build_dir: the build folder to use, BUILD_DIR (default build), as an absolute path.
build_dir() {
  local dir=${BUILD_DIR:-build}
  case $dir in /*) ;; *) dir=$root/$dir ;; esac
  echo "$dir"
}

# stack_dir PREFIX: a fresh folder /tmp/PREFIX-XXXXXX in work that the postgres user can
# reach, and cleanup on exit. A script with more to stop defines its own cleanup after this
# call, from the pieces below.
stack_dir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$work"
  pids=()
  trap cleanup EXIT
}

# stop_pg: the cluster in $work/pg, once start_pg has begun.
stop_pg() {
  [ -n "${bin:-}" ] || return 0
  as_pg "$bin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
}

cleanup() {
  stop_pids "${pids[@]}"
  stop_pg
  rm -rf "$work"
}

# wait_port PORT: returns once something listens on 127.0.0.1:PORT; fails after wait_tries
# tries.
wait_port() {
  for _ in $(seq "${wait_tries:-200}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep "${wait_step:-0.05}"
  done
  echo "$me: nothing listens on port $1" >&2
  return 1
}

# start_pg [OPTIONS]: a cluster in $work/pg on a free port (pg_port): trust authentication
# on loopback only, durability off, OPTIONS ("-c name=value ...") on top.
start_pg() {
  bin=$(pg_bin)
  pg_port=$(free_port)
  mkdir -p "$work/pg"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$work/pg"; fi
  as_pg "$bin/initdb" -D "$work/pg" -U postgres --auth=trust -E UTF8 >/dev/null
  as_pg "$bin/pg_ctl" -D "$work/pg" -w -l "$work/pg/server.log" -o "-c listen_addresses=127.0.0.1 \
    -c port=$pg_port -c unix_socket_directories=$work/pg -c fsync=off -c synchronous_commit=off \
    ${1:-}" start >/dev/null
}

# create_db NAME: a database of the cluster with the reference schema.
create_db() {
  psql -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE $1"
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d "$1" \
    -f deploy/schema.sql >/dev/null
}

# seed_problem CONNECTION...: an admin (user 1) and the problem A+B (id 1) in the database
# that psql reaches with CONNECTION.
seed_problem() {
  psql -X -q -v ON_ERROR_STOP=1 "$@" <<'SQL' >/dev/null
INSERT INTO users (user_id, role) VALUES (1, 3);
INSERT INTO problems (name, description, time_limit, memory_limit)
  VALUES ('A+B', 'Given $a$ and $b$, print $a+b$.', 1000, 256);
SQL
}

# start_seeded_pg: a cluster (start_pg, room for 300 connections) with the database tester,
# its schema, the admin and the problem of seed_problem; sets dsn.
start_seeded_pg() {
  start_pg "-c max_connections=300"
  dsn="host=127.0.0.1 port=$pg_port dbname=tester user=postgres"
  create_db tester
  seed_problem -h 127.0.0.1 -p "$pg_port" -U postgres -d tester
}

# start_helpers BUILD TOKEN_PREFIX: the session server (one token, TOKEN_PREFIX-..., for user
# 1) and the Pandoc server of BUILD, each on a free port, logging into $work.
start_helpers() {
  token="$2-$(random_secret)"
  echo "$token 1" >"$work/tokens"
  session_port=$(free_port)
  "$1/session-dev-server" --tokens "$work/tokens" --listen "127.0.0.1:$session_port" \
    >"$work/session.log" 2>&1 &
  pids+=($!)
  pandoc_port=$(free_port)
  "$1/pandoc-http-server" --listen "127.0.0.1:$pandoc_port" >"$work/pandoc.log" 2>&1 &
  pids+=($!)
}

# service_dir DIR: a working folder for a service, with the example policy.
service_dir() {
  mkdir -p "$1/opa"
  cp opa/all.rego "$1/opa/all.rego"
}

# service_env DIR PORT DSN [MORE]: DIR/.env of a service on 127.0.0.1:PORT over DSN, with the
# helpers above; MORE (lines) goes at the end.
service_env() {
  {
    echo "ENV=prod"
    echo "ADDRESS=127.0.0.1:$2"
    echo "POSTGRES_DSN=$3"
    echo "PANDOC=http://127.0.0.1:$pandoc_port/"
    echo "AUTH=127.0.0.1:$session_port"
    if [ $# -ge 4 ]; then echo "$4"; fi
  } >"$1/.env"
}
