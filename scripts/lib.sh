# Shared by the scripts that run a local stack. Sourced, not run.

# Runs a command as the postgres user when we are root (initdb and postgres refuse root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_bin() {
  local dir
  dir=$(pg_config --bindir 2>/dev/null || true)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then dir=/usr/lib/postgresql/15/bin; fi
  echo "$dir"
}

# A TCP port on the loopback interface that nothing listens on now. It is taken from below
# the kernel's range of ports for outgoing connections, where a connection of another
# program cannot hold it when we come to listen on it. A port claimed by a test process that
# still runs (a lock on its file in $TMPDIR/tester-test-ports, see tests/support/free_port.h)
# is passed over too: its server may not listen yet.
free_port() {
  local port first=32768 span claim
  read -r first _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((first - 20000))
  ((span >= 1000)) || span=40000
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % span))
    claim="${TMPDIR:-/tmp}/tester-test-ports/$port"
    if [ -e "$claim" ] && command -v flock >/dev/null && ! flock -n "$claim" true 2>/dev/null; then
      continue
    fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

random_secret() {
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'
}

# stop_pids PID...: SIGTERM to each, then waits for each (one that has ended already is
# passed over).
stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# die_quoting NAME MESSAGE [LOG]: "NAME: MESSAGE" and the last lines of LOG (when it has any)
# on stderr, then exit 1. LOG is named from the checkout's root ($root).
die_quoting() {
  echo "$1: $2" >&2
  if [ -n "${3:-}" ] && [ -s "$3" ]; then
    echo "$1: the end of ${3#"$root/"}:" >&2
    tail -n 5 "$3" | sed 's/^/  /' >&2
  fi
  exit 1
}

# make_tokens FILE: session tokens for the seeded users (1 an admin, 2 a moderator, 3 a
# participant), unless FILE has them already.
make_tokens() {
  [ ! -f "$1" ] || return 0
  {
    echo "# token user_id (user 1 is an admin, 2 a moderator, 3 a participant)"
    echo "admin-$(random_secret) 1"
    echo "moderator-$(random_secret) 2"
    echo "participant-$(random_secret) 3"
  } >"$1"
  chmod 600 "$1"
}

# print_tokens FILE: the tokens of make_tokens, one line each with the user's role.
print_tokens() {
  grep -v '^#' "$1" | awk '{ role = ($2 == 1 ? "admin" : $2 == 2 ? "moderator" : "participant"); printf "  %-12s %s\n", role, $1 }'
}

# host_of HOST:PORT, port_of HOST:PORT (an empty host is the local machine).
host_of() { local h=${1%:*}; h=${h#[}; h=${h%]}; echo "${h:-127.0.0.1}"; }
port_of() { echo "${1##*:}"; }
# answers HOST PORT: whether something listens there.
answers() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# wait_up WHAT PID HOST:PORT LOG: returns once the port answers while PID lives; calls the
# script's own fail MESSAGE LOG when PID ends first or after 30 s.
wait_up() {
  local host port status
  host=$(host_of "$3")
  port=$(port_of "$3")
  for _ in $(seq 300); do
    if ! kill -0 "$2" 2>/dev/null; then
      status=0
      wait "$2" || status=$?
      fail "$1 could not start on $host:$port (exit status $status)" "$4"
    fi
    answers "$host" "$port" && return 0
    sleep 0.1
  done
  fail "$1 does not answer on $host:$port after 30 s" "$4"
}

# configure_build: build/ as scripts/run.sh, scripts/run-ha.sh and scripts/test.sh all
# configure it, so that one of them after another rebuilds nothing. Warnings are errors
# here, in our own development (a user's plain cmake leaves them warnings).
configure_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DTESTER_WERROR=ON >/dev/null
}
