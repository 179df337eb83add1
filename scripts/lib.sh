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
# program cannot hold it when we come to listen on it.
free_port() {
  local port first=32768 span
  read -r first _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((first - 20000))
  ((span >= 1000)) || span=40000
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % span))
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
