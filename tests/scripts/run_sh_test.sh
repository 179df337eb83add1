#!/usr/bin/env bash
# scripts/run.sh as a user meets it, in a throwaway copy of the checkout, on free ports, with
# the binaries of the build under test (TESTER_PREBUILT: nothing is built here):
#   - a port taken by another program, or a helper that cannot start: a message naming the
#     port (and the log), a non-zero exit, nothing left running; the helpers themselves
#     refuse a port that is already served;
#   - a second run beside a running one says so and leaves the first answering;
#   - SIGHUP (the terminal closing) stops everything;
#   - after rm -rf .local the next run works.
set -euo pipefail
src=${TESTER_SOURCE_DIR:?}
bin=${TESTER_BUILD_DIR:?}
. "$src/scripts/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-sh-test.XXXXXX")
chmod 755 "$work"  # as root, the cluster below belongs to the postgres user, who must reach it
cp -r "$src/scripts" "$src/deploy" "$src/opa" "$src/examples" "$work/"
cd "$work"

started=()
cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -f .local/pg/data/postmaster.pid ]; then
    as_pg "$(pg_bin)/pg_ctl" -D .local/pg/data -m immediate stop >/dev/null 2>&1 || true
  fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1" >&2
  shift
  for log in "$@"; do
    echo "--- $log:" >&2
    cat "$log" >&2 || true
  done
  exit 1
}

# Three different free ports for the service and the two helpers.
ports=()
while [ ${#ports[@]} -lt 3 ]; do
  p=$(free_port)
  [[ " ${ports[*]} " == *" $p "* ]] || ports+=("$p")
done
export ADDRESS_PORT=${ports[0]} PANDOC_PORT=${ports[1]} AUTH_PORT=${ports[2]}
export TESTER_PREBUILT=$bin

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pg_up() { as_pg "$(pg_bin)/pg_ctl" -D .local/pg/data status >/dev/null 2>&1; }
# Nothing of a stack runs: no port answers, the cluster is down.
assert_nothing_runs() {
  local port
  for port in "$ADDRESS_PORT" "$PANDOC_PORT" "$AUTH_PORT" "$(cat .local/pg/port 2>/dev/null)"; do
    [ -z "$port" ] || ! answers "$port" || fail "$1: port $port still answers" "${@:2}"
  done
  ! pg_up || fail "$1: PostgreSQL still runs" "${@:2}"
}

# start_stack LOG: runs scripts/run.sh in the background until its banner; sets $stack.
start_stack() {
  scripts/run.sh >"$1" 2>&1 &
  stack=$!
  started+=("$stack")
  for _ in $(seq 600); do
    grep -q "^Ctrl-C stops everything.$" "$1" && return 0
    kill -0 "$stack" 2>/dev/null || fail "run.sh ended before its banner" "$1"
    sleep 0.1
  done
  fail "no banner within 60 s" "$1"
}

# stop_stack SIGNAL LOG: the run ends with status 0 within 30 s.
stop_stack() {
  kill "-$1" "$stack"
  for _ in $(seq 300); do
    if ! kill -0 "$stack" 2>/dev/null; then
      local status=0
      wait "$stack" || status=$?
      [ "$status" -eq 0 ] || fail "run.sh ended with status $status after SIG$1" "$2"
      return 0
    fi
    sleep 0.1
  done
  fail "run.sh still runs 30 s after SIG$1" "$2"
}

# A read through the whole stack: the session server knows the token, the database answers
# (there is no problem 1 in a fresh cluster).
assert_stack_answers() {
  local token out
  token=$(awk '$2 == 1 { print $1 }' .local/tokens)
  out=$("$bin/problemctl" --address "127.0.0.1:$ADDRESS_PORT" --token "$token" --timeout 10s \
    read 1 2>&1 || true)
  [ "$out" = "problemctl: NotFound: not found error: no rows in result set" ] ||
    fail "$1: the stack answered: $out" "${@:2}"
}

# wait_listening PORT LOG PID
wait_listening() {
  for _ in $(seq 100); do
    answers "$1" && return 0
    kill -0 "$3" 2>/dev/null || fail "the helper on port $1 ended" "$2"
    sleep 0.1
  done
  fail "nothing answers on port $1" "$2"
}

# --- The helpers refuse a port that is already served.
printf 'tok 1\n' >tokens
"$bin/pandoc-http-server" --listen "127.0.0.1:$PANDOC_PORT" >pandoc-first.log 2>&1 &
started+=($!)
wait_listening "$PANDOC_PORT" pandoc-first.log $!
"$bin/session-dev-server" --tokens tokens --listen "127.0.0.1:$AUTH_PORT" >session-first.log 2>&1 &
started+=($!)
wait_listening "$AUTH_PORT" session-first.log $!
timeout 10 "$bin/pandoc-http-server" --listen "127.0.0.1:$PANDOC_PORT" >second.log 2>&1 &&
  fail "a second pandoc-http-server served port $PANDOC_PORT" second.log
grep -q "cannot listen on 127.0.0.1:$PANDOC_PORT" second.log || fail "no reason given" second.log
timeout 10 "$bin/session-dev-server" --tokens tokens --listen "127.0.0.1:$AUTH_PORT" >second.log 2>&1 &&
  fail "a second session-dev-server served port $AUTH_PORT" second.log
grep -q "cannot listen on 127.0.0.1:$AUTH_PORT" second.log || fail "no reason given" second.log

# --- A port taken by another program: named before anything starts.
status=0
timeout 60 scripts/run.sh >taken.log 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "port taken: exit status $status, want 1" taken.log
grep -q "^run: port $PANDOC_PORT (Pandoc server, 127.0.0.1:$PANDOC_PORT) is taken" taken.log ||
  fail "port taken: the message does not name the port" taken.log
grep -q "PANDOC_PORT=PORT" taken.log || fail "port taken: no hint how to choose another" taken.log
for pid in "${started[@]}"; do kill -TERM "$pid"; wait "$pid" || true; done
started=()
assert_nothing_runs "port taken" taken.log

# --- A helper that cannot start: its port and its log are named, the run stops whole.
mkdir fake-bin
for tool in tester-service session-dev-server problemctl; do ln -s "$bin/$tool" fake-bin/; done
printf '#!/bin/sh\necho "pandoc-http-server: cannot run today" >&2\nexit 3\n' \
  >fake-bin/pandoc-http-server
chmod +x fake-bin/pandoc-http-server
status=0
TESTER_PREBUILT=$work/fake-bin timeout 60 scripts/run.sh >broken.log 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "broken helper: exit status $status, want 1" broken.log
grep -q "^run: the Pandoc server could not start on 127.0.0.1:$PANDOC_PORT (exit status 3)" \
  broken.log || fail "broken helper: the message does not name the port" broken.log
grep -q "^run: the end of .local/pandoc.log:" broken.log &&
  grep -q "^  pandoc-http-server: cannot run today" broken.log ||
  fail "broken helper: the log is not shown" broken.log
! grep -q "Ctrl-C stops everything" broken.log || fail "broken helper: banner printed" broken.log
assert_nothing_runs "broken helper" broken.log

# --- A second run beside a running one.
start_stack first.log
first=$stack
assert_stack_answers "first run" first.log
# The schema was loaded by the run before: loading it again is not news.
! grep -q "already exists" first.log || fail "the schema's notices are shown" first.log
status=0
timeout 60 scripts/run.sh >second.log 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "second run: exit status $status, want 1" second.log first.log
grep -q "^run: a local stack is already running from this checkout" second.log ||
  fail "second run: no word of the running stack" second.log
kill -0 "$first" 2>/dev/null || fail "second run: the first run ended" first.log second.log
assert_stack_answers "first run after the second" first.log second.log

# --- Closing the terminal stops everything.
stop_stack HUP first.log
assert_nothing_runs "after SIGHUP" first.log

# --- Deleting .local/ alone: the next run makes a new cluster and a .env to match.
rm -rf .local
start_stack afresh.log
assert_stack_answers "after rm -rf .local" afresh.log
stop_stack TERM afresh.log
assert_nothing_runs "after SIGTERM" afresh.log

echo "run.sh: all cases passed"
