#!/usr/bin/env bash
# A local highly available PostgreSQL 15 on loopback ports, run by pg_auto_failover: a
# monitor and two data nodes (node1, node2) with synchronous replication, the reference
# schema in the database `tester`. For development, tests and benchmarks on one machine:
# trust authentication on 127.0.0.1, no TLS.
#
#   ha-cluster.sh up DIR [--owner PID]   create and start it all in DIR (a new or empty
#                                        folder); prints the service's POSTGRES_DSN. With
#                                        --owner, everything is stopped and DIR removed
#                                        when process PID ends.
#   ha-cluster.sh down DIR               stop it all (kill -9 of every process it started)
#                                        and remove DIR; fails if a process is left
#   ha-cluster.sh dsn DIR                the multi-host POSTGRES_DSN (read-write target)
#   ha-cluster.sh primary DIR            the name of the node that is primary now
#   ha-cluster.sh wait-primary DIR NAME [SECONDS]
#                                        waits until the monitor has NAME as primary and a
#                                        secondary in sync (default 120 s)
#   ha-cluster.sh kill-node DIR NAME     kill -9 of the node's pg_autoctl session, its
#                                        postmaster and every backend: a machine that dies
#   ha-cluster.sh kill-postmaster DIR NAME
#                                        kill -9 of the node's postmaster only (its
#                                        pg_autoctl keeper stays and restarts it)
#   ha-cluster.sh start-node DIR NAME    starts a killed node again (it rejoins as a
#                                        secondary)
#   ha-cluster.sh state DIR              the monitor's view (pg_autoctl show state)
#   ha-cluster.sh sql DIR NAME SQL       runs SQL on a node (psql -tA), database tester
#
# DIR keeps: ports (monitor/node1/node2), one folder per instance, each instance's
# pg_autoctl log, and the pid of each pg_autoctl session (its process group).
#
# The monitor decides failovers from its health checks; they are tuned here so that a dead
# primary is noticed and its standby promoted within seconds (pg_auto_failover's defaults
# take about a minute): see the README's "Highly available database".
#
# Runs the PostgreSQL parts as the postgres user when started as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"

die() { echo "ha-cluster: $*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: ha-cluster.sh up|down|dsn|primary|wait-primary|kill-node|kill-postmaster|start-node|state|sql DIR ..."
cmd=$1
dir=$2
shift 2
if [ -d "$dir" ]; then dir=$(cd "$dir" && pwd); fi

bin=$(pg_bin)
export PATH="$bin:$PATH"

# pg_autoctl keeps its configuration and state under XDG folders: ours, inside DIR. It runs
# from DIR, which the postgres user can enter whatever the caller's working folder is.
autoctl() (
  cd "$dir" && as_pg env PATH="$PATH" XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/data" \
    XDG_RUNTIME_DIR="$dir/xdg/run" pg_autoctl "$@"
)
port_of_node() { cat "$dir/$1.port"; }
monitor_url() { echo "postgres://autoctl_node@127.0.0.1:$(port_of_node monitor)/pg_auto_failover?sslmode=disable"; }
psql_at() {
  local port=$1 db=$2
  shift 2
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d "$db" "$@"
}
dsn() {
  echo "postgres://postgres@127.0.0.1:$(port_of_node node1),127.0.0.1:$(port_of_node node2)/tester?target_session_attrs=read-write&sslmode=disable&connect_timeout=2"
}

# run_instance NAME: `pg_autoctl run` for the instance, in a session of its own (so that
# the whole of it, keeper and postmaster, can be killed as one process group).
run_instance() {
  local name=$1
  (cd "$dir" || exit 1
  setsid bash -c 'echo $$ >"$1"; shift; exec "$@"' _ "$dir/$name.pid" \
    env PATH="$PATH" XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/data" \
    XDG_RUNTIME_DIR="$dir/xdg/run" \
    $( [ "$(id -u)" -eq 0 ] && echo runuser -u postgres -- ) \
    pg_autoctl run --pgdata "$dir/$name" >>"$dir/$name.log" 2>&1 </dev/null 9>&- &)
  for _ in $(seq 50); do [ -s "$dir/$name.pid" ] && return 0; sleep 0.1; done
  die "$name did not start (see $dir/$name.log)"
}

# The processes working in FOLDER, one pid a line. PostgreSQL's postmaster and every child
# of it run in their data folder; each child in a session of its own, so that killing the
# keeper's process group reaches the postmaster alone. Most children end when they see it
# gone; the monitor's health-check worker does not, and its logger waits for it.
# (DIR comes from mktemp: no pattern characters for -lname.)
pids_in() {
  # find fails on a process that ends while it looks: not an error here.
  { find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$1" 2>/dev/null || true; } | cut -d/ -f3
}

# signal_instance NAME: kill -9 of the instance's pg_autoctl session (its keeper, the
# postmaster, not the postmaster's children).
signal_instance() {
  [ ! -s "$dir/$1.pid" ] || kill -9 -- "-$(cat "$dir/$1.pid")" 2>/dev/null || true
}

# reap_instance NAME: kill -9 of every process left in the instance's data folder until
# none is left and its session is gone (fails after 10 s).
reap_instance() {
  local name=$1 pgid="" left
  [ ! -s "$dir/$name.pid" ] || pgid=$(cat "$dir/$name.pid")
  for _ in $(seq 200); do
    left=$(pids_in "$dir/$name")
    if [ -z "$left" ] && { [ -z "$pgid" ] || ! kill -0 -- "-$pgid" 2>/dev/null; }; then
      rm -f "$dir/$name.pid"
      return 0
    fi
    # shellcheck disable=SC2086
    [ -z "$left" ] || kill -9 $left 2>/dev/null || true
    sleep 0.05
  done
  echo "ha-cluster: $name: processes still running: $(pids_in "$dir/$name" | tr '\n' ' ')" >&2
  return 1
}

# The node's postmaster: the first line of postmaster.pid.
postmaster_pid() { head -n 1 "$dir/$1/postmaster.pid" 2>/dev/null; }

# The node that takes writes now, as the monitor sees it: "single" (alone in its group),
# "wait_primary" (promoted, its standby not in sync yet: synchronous replication is off
# meanwhile) or "primary".
current_primary() {
  psql_at "$(port_of_node monitor)" pg_auto_failover -tAc \
    "SELECT nodename FROM pgautofailover.node
      WHERE reportedstate = goalstate AND reportedstate IN ('single', 'wait_primary', 'primary')" 2>/dev/null |
    head -n 1
}

# wait_states SECONDS: waits until one node is primary and the other secondary, as both the
# monitor and the nodes see it.
wait_states() {
  local deadline=$((SECONDS + $1)) states
  while ((SECONDS < deadline)); do
    states=$(psql_at "$(port_of_node monitor)" pg_auto_failover -tAc \
      "SELECT string_agg(reportedstate || '/' || goalstate, ' ' ORDER BY reportedstate) FROM pgautofailover.node" 2>/dev/null || true)
    [ "$states" = "primary/primary secondary/secondary" ] && return 0
    sleep 0.2
  done
  echo "ha-cluster: nodes not primary and secondary after $1 s: ${states:-no answer}" >&2
  return 1
}

down() {
  [ -d "$dir" ] || return 0
  local name status=0
  # All at once first, then each one's leftovers: the waits overlap.
  for name in node1 node2 monitor; do signal_instance "$name"; done
  for name in node1 node2 monitor; do reap_instance "$name" || status=1; done
  if [ -s "$dir/watchdog.pid" ]; then kill "$(cat "$dir/watchdog.pid")" 2>/dev/null || true; fi
  # HA_KEEP=1 keeps the folder and its logs, to see what went wrong.
  [ "${HA_KEEP:-0}" = 1 ] || rm -rf "$dir"
  return "$status"
}

up() {
  local owner=""
  while [ $# -gt 0 ]; do
    case $1 in
      --owner) owner=$2; shift 2 ;;
      *) die "up: unknown flag $1" ;;
    esac
  done
  command -v pg_autoctl >/dev/null || die "pg_autoctl is missing: apt-get install postgresql-15-auto-failover"
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/xdg/config" "$dir/xdg/data" "$dir/xdg/run"
  chmod 700 "$dir/xdg/run"
  local name
  for name in monitor node1 node2; do free_port >"$dir/$name.port"; done
  # Distinct ports: free_port alone could give one twice.
  [ "$(sort -u "$dir"/*.port | wc -l)" = 3 ] || { down; die "could not pick three distinct ports"; }
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres "$dir"; fi

  if [ -n "$owner" ]; then
    # Stops everything when the owner ends without calling down (a crash, a kill).
    (
      trap '' HUP INT
      while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 0.5; done
      "$0" down "$dir" >/dev/null 2>&1
    ) </dev/null >/dev/null 2>&1 9>&- &
    echo $! >"$dir/watchdog.pid"
  fi

  autoctl create monitor --pgdata "$dir/monitor" --pgport "$(port_of_node monitor)" \
    --hostname 127.0.0.1 --auth trust --no-ssl >>"$dir/monitor.log" 2>&1 ||
    { tail -n 5 "$dir/monitor.log" >&2; down; die "the monitor could not be created"; }
  # Loopback only (pg_autoctl runs the monitor with -h * by default).
  autoctl config set --pgdata "$dir/monitor" postgresql.listen_addresses 127.0.0.1 >/dev/null
  run_instance monitor
  for _ in $(seq 100); do
    psql_at "$(port_of_node monitor)" pg_auto_failover -tAc "SELECT 1" >/dev/null 2>&1 && break
    sleep 0.1
  done
  # Health checks every second, one retry, a node unhealthy after 3 s without an answer.
  # pg_auto_failover's defaults (5 s period, 2 retries of 2 s, 20 s) fail over in about a
  # minute; a cross-machine deployment keeps them closer to its network's hiccups.
  psql_at "$(port_of_node monitor)" pg_auto_failover >/dev/null <<'SQL'
ALTER SYSTEM SET pgautofailover.health_check_period = 1000;
ALTER SYSTEM SET pgautofailover.health_check_timeout = 1000;
ALTER SYSTEM SET pgautofailover.health_check_max_retries = 1;
ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 500;
ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 3000;
ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 5000;
SELECT pg_reload_conf();
SQL

  local monitor
  monitor=$(monitor_url)
  for name in node1 node2; do
    autoctl create postgres --pgdata "$dir/$name" --pgport "$(port_of_node "$name")" \
      --hostname 127.0.0.1 --listen 127.0.0.1 --name "$name" --auth trust --no-ssl --monitor "$monitor" \
      --dbname tester >>"$dir/$name.log" 2>&1 ||
      { tail -n 5 "$dir/$name.log" >&2; down; die "$name could not be created"; }
    # A primary cut off from the monitor and its standby demotes itself after this long.
    autoctl config set --pgdata "$dir/$name" timeout.network_partition_timeout 3 >/dev/null
    run_instance "$name"
    if [ "$name" = node1 ]; then
      # node1 is primary once it reports so; the schema goes in before the standby copies it.
      local deadline=$((SECONDS + 60))
      until [ "$(current_primary)" = node1 ] &&
        psql_at "$(port_of_node node1)" tester -tAc "SELECT 1" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || { down; die "node1 did not become primary (see $dir/node1.log)"; }
        sleep 0.2
      done
      PGOPTIONS="-c client_min_messages=warning" psql_at "$(port_of_node node1)" tester \
        -f "$root/deploy/schema.sql" >/dev/null
      # The standby's base backup waits for a checkpoint, spread over minutes by default.
      psql_at "$(port_of_node node1)" tester -c CHECKPOINT >/dev/null
    fi
  done
  wait_states 120 || { down; die "the cluster did not settle (logs in $dir)"; }
  dsn
}

case $cmd in
  up) up "$@" ;;
  down) down ;;
  dsn) dsn ;;
  primary) current_primary ;;
  wait-primary)
    name=$1
    limit=${2:-120}
    deadline=$((SECONDS + limit))
    until [ "$(current_primary)" = "$name" ] && wait_states 1 2>/dev/null; do
      ((SECONDS < deadline)) || die "$name is not primary with a secondary after $limit s"
      sleep 0.2
    done
    ;;
  kill-node) signal_instance "$1" && reap_instance "$1" ;;
  kill-postmaster)
    pid=$(postmaster_pid "$1")
    [ -n "$pid" ] || die "$1 has no postmaster running"
    kill -9 "$pid"
    ;;
  start-node) run_instance "$1" ;;
  state) autoctl show state --pgdata "$dir/monitor" ;;
  sql) psql_at "$(port_of_node "$1")" tester -tAc "$2" ;;
  *) die "unknown command $cmd" ;;
esac
