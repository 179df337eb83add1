#!/usr/bin/env bash
# Throughput and peak RSS of bench-ref-stream under HTTP/2 settings of the server, for
# uploads of several sizes and chunk sizes: the measurement behind the upload settings
# chosen for the service. Each run is a fresh server (its VmHWM is then that run's peak);
# the settings alternate within every round (A B A B), as single runs are noisy here.
#
#   bench/upload_settings.sh [SETTING...]
#
# A SETTING is one quoted list of bench-ref-stream flags; the default compares
#   "--bdp-probe on"  "--bdp-probe off"
# Environment: BUILD_DIR (default build/ of this tree), SIZES (default "64MiB 256MiB"),
# CHUNKS (default "64KiB 1MiB"), COUNT uploads per run (default 3), ROUNDS (default 2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${BUILD_DIR:-$here/../build}
SIZES=${SIZES:-64MiB 256MiB}
CHUNKS=${CHUNKS:-64KiB 1MiB}
COUNT=${COUNT:-3}
ROUNDS=${ROUNDS:-2}
if [[ $# -gt 0 ]]; then settings=("$@"); else settings=("--bdp-probe on" "--bdp-probe off"); fi
command -v jq >/dev/null || { echo "upload_settings.sh: jq not found" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-upload.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# run SETTING SIZE CHUNK: prints "MiB/s peakKiB failed".
run() {
  # shellcheck disable=SC2086  # a setting is a list of flags
  "$BUILD_DIR/bench-ref-stream" --listen 127.0.0.1:0 --out "$work/data" $1 >"$work/out" 2>&1 &
  pid=$!
  local addr=
  for _ in $(seq 100); do
    addr=$(sed -n '1s/^listening on //p' "$work/out")
    [[ -n $addr ]] && break
    sleep 0.05
  done
  [[ -n $addr ]] || { echo "bench-ref-stream did not start: $(cat "$work/out")" >&2; exit 1; }
  local json rc=0
  json=$("$BUILD_DIR/load" --address "$addr" --method create --count "$COUNT" --warmup 0 \
    --chunk-size "$3" --total-size "$2" --json) || rc=$?
  [[ $rc == 0 || $rc == 3 ]] || { echo "load failed ($rc)" >&2; exit 1; }
  local peak
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  rm -f "$work/data"
  echo "$(jq .mib_per_s <<<"$json") $peak $(jq .failed <<<"$json")"
}

printf '%-8s %-6s %-40s %9s %9s %9s %4s\n' size chunk setting "MiB/s" "min" "peak MiB" err
for size in $SIZES; do
  for chunk in $CHUNKS; do
    declare -A rates=() peaks=() errs=()
    for _ in $(seq "$ROUNDS"); do
      for i in "${!settings[@]}"; do
        read -r rate peak err < <(run "${settings[$i]}" "$size" "$chunk")
        rates[$i]="${rates[$i]:-} $rate"
        peaks[$i]="${peaks[$i]:-} $peak"
        errs[$i]=$(( ${errs[$i]:-0} + err ))
      done
    done
    for i in "${!settings[@]}"; do
      # shellcheck disable=SC2086
      printf '%-8s %-6s %-40s %9s %9s %9s %4s\n' "$size" "$chunk" "${settings[$i]}" \
        "$(printf '%s\n' ${rates[$i]} | awk '{s += $1; n++} END {printf "%.0f", s / n}')" \
        "$(printf '%s\n' ${rates[$i]} | sort -g | head -1 | awk '{printf "%.0f", $1}')" \
        "$(printf '%s\n' ${peaks[$i]} | sort -g | tail -1 | awk '{printf "%.0f", $1 / 1024}')" \
        "${errs[$i]}"
    done
    unset rates peaks errs
  done
done
