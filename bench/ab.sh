#!/usr/bin/env bash
# ab.sh A B [CONCURRENCY...]: two builds (or settings) of the service side by side on one
# throwaway stack, ReadProblem with a token in alternating runs (A B A B ...), calls/s and
# the service's CPU per call for each, and B/A per pair. A and B are each "BINARY" or
# "BINARY NAME=VALUE ..." (environment settings for that service), e.g.
#   bench/ab.sh build-old/tester-service "build/tester-service MALLOC_ARENA_MAX=8" 16 64
# Knobs: ROUNDS (3), DURATION (4 s), WARMUP (1 s), BUILD_DIR (build: the helpers and load),
# SCRAPE (URLs fetched once a second while the runs go on, such as a metrics endpoint that
# B turns on: "http://127.0.0.1:9464/metrics").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh

if (($# < 2)); then
  echo "usage: bench/ab.sh A B [CONCURRENCY...]   (A, B: \"BINARY [NAME=VALUE...]\")" >&2
  exit 2
fi
spec_a=$1 spec_b=$2
shift 2
concurrency=("${@:-1 16 64}")
read -r -a concurrency <<<"${concurrency[*]}"
ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-4} WARMUP=${WARMUP:-1}

build=$(build_dir)
cmake --build "$build" --target pandoc-http-server session-dev-server load >/dev/null
me=ab
stack_dir tester-ab
start_seeded_pg
start_helpers "$build" ab

# start SIDE SPEC: the service of SPEC in $work/SIDE; sets port_SIDE and pid_SIDE.
start() {
  local side=$1 binary settings port
  read -r binary settings <<<"$2"
  case $binary in /*) ;; *) binary=$root/$binary ;; esac
  port=$(free_port)
  service_dir "$work/$side"
  service_env "$work/$side" "$port" "$dsn"
  # shellcheck disable=SC2086 # settings are NAME=VALUE words
  (cd "$work/$side" && exec env $settings "$binary") 2>"$work/$side.log" &
  pids+=($!)
  printf -v "port_$side" %s "$port"
  printf -v "pid_$side" %s "$!"
}
start a "$spec_a"
start b "$spec_b"
wait_port "$session_port"
wait_port "$port_a"
wait_port "$port_b"

clk_tck=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# measure SIDE C: "calls/s cpu-us/call" of one run; the CPU is taken over the measured
# window only (after the warm-up).
measure() {
  local port pid out before after
  port=port_$1 pid=pid_$1
  (sleep "$WARMUP"; ticks "${!pid}" >"$work/ticks") &
  out=$("$build/load" --address "127.0.0.1:${!port}" --method read --id 1 --token "$token" \
    --concurrency "$2" --duration "${DURATION}s" --warmup "${WARMUP}s" --json)
  wait
  after=$(ticks "${!pid}")
  before=$(cat "$work/ticks")
  jq -r --argjson t "$((after - before))" --argjson hz "$clk_tck" \
    '"\(.calls_per_s | floor) \(if .ok > 0 then ($t * 1e6 / $hz / .ok | floor) else "-" end)"' \
    <<<"$out"
}

if [ -n "${SCRAPE:-}" ]; then
  (
    while :; do
      for url in $SCRAPE; do curl -s -o /dev/null --max-time 2 "$url" || true; done
      sleep 1
    done
  ) &
  pids+=($!)
  echo "scraping once a second: $SCRAPE"
fi
echo "A: $spec_a"
echo "B: $spec_b"
printf '%-6s %5s %10s %8s %10s %8s %6s\n' conc round "A calls/s" "A cpu" "B calls/s" "B cpu" "B/A"
for c in "${concurrency[@]}"; do
  for round in $(seq "$ROUNDS"); do
    read -r ra ca <<<"$(measure a "$c")"
    read -r rb cb <<<"$(measure b "$c")"
    printf '%-6s %5s %10s %8s %10s %8s %6s\n' "c$c" "$round" "$ra" "$ca" "$rb" "$cb" \
      "$(awk -v a="$ra" -v b="$rb" 'BEGIN {if (a > 0) printf "%.2f", b / a; else print "-"}')"
  done
done
echo "(cpu: user + system µs of that service per successful call over the measured window)"
