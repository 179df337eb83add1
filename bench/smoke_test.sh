#!/usr/bin/env bash
# Runs the instruments against each other: load against bench-ref-empty (read, empty,
# delete, list), bench-ref-stream (create) and bench-ref-download (tests), checking the counts and bytes that load reports,
# that the stream server wrote exactly the bytes sent, and that load refuses bad targets.
#   smoke_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: smoke_test.sh BUILD_DIR}
work=$(mktemp -d /tmp/bench-smoke.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start() {  # start NAME ARGS...: sets addr
  local name=$1; shift
  "$build/$name" --listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    addr=$(sed -n '1s/^listening on //p' "$work/$name.out")
    [[ -n $addr ]] && return 0
    sleep 0.05
  done
  fail "$name did not print its address: $(cat "$work/$name.out")"
}

# expect JSON FILTER WANT
expect() {
  local got
  got=$(jq -c "$2" <<<"$1")
  [[ $got == "$3" ]] || fail "$2: got $got, want $3 in $1"
}

start bench-ref-empty
empty=$addr
for method in read empty; do
  out=$("$build/load" --address "$empty" --method $method --concurrency 4 --count 200 \
    --warmup 0.2s --token t --json)
  expect "$out" '[.ok, .failed, .calls, .channels]' '[200,0,200,1]'
  expect "$out" '(.latency_us.p50 <= .latency_us.p99) and (.latency_us.p99 <= .latency_us.max)' true
done
# Client processes (one per 16 workers) share the count and report together.
out=$("$build/load" --address "$empty" --method read --concurrency 64 --count 500 --warmup 0 --json)
expect "$out" '[.ok, .failed, .processes, .channels]' '[500,0,4,16]'
out=$("$build/load" --address "$empty" --method delete --id-from 100 --concurrency 8 \
  --duration 0.3s --warmup 0 --json)
expect "$out" '[.failed, .ok > 0, .concurrency, .channels]' '[0,true,8,2]'
# A page of 50 problems, and a page size beyond the cap of 1000.
out=$("$build/load" --address "$empty" --method list --page-size 50 --concurrency 2 --count 20 \
  --warmup 0 --json --show-reply 2>"$work/list.reply")
expect "$out" '[.ok, .failed, .page_size]' '[20,0,50]'
[[ $(grep -c '^problems {' "$work/list.reply") == 50 ]] || fail "the list reply has not 50 problems"
rc=0; out=$("$build/load" --address "$empty" --method list --page-size 2000000000 --count 3 \
  --warmup 0 --json) || rc=$?
[[ $rc == 0 ]] || fail "a capped page size: exit $rc"

start bench-ref-stream --out "$work/data" --report
stream=$addr
# 1 MiB + 3 bytes in 64 KiB chunks: the last chunk is short.
out=$("$build/load" --address "$stream" --method create --count 2 --warmup 0 \
  --chunk-size 64KiB --total-size 1048579 --json)
expect "$out" '[.ok, .failed, .bytes]' '[2,0,2097158]'
[[ $(stat -c %s "$work/data") == 1048579 ]] || fail "stream server wrote $(stat -c %s "$work/data") bytes"
grep -q '^call 2 bytes 1048579 ' "$work/bench-ref-stream.out" || fail "no report line for call 2"

start bench-ref-download --size 1048579 --chunk-size 64KiB
download=$addr
out=$("$build/load" --address "$download" --method tests --id 5 --count 3 --warmup 0 --json)
expect "$out" '[.ok, .failed, .bytes, .mib_per_s > 0]' '[3,0,3145737,true]'

# A server that is not there, a non-loopback target, a bad flag.
rc=0; "$build/load" --address 127.0.0.1:1 --method read --count 1 >/dev/null 2>&1 || rc=$?
[[ $rc == 1 ]] || fail "unreachable server: exit $rc, want 1"
rc=0; "$build/load" --address 10.1.2.3:80 --method read --count 1 >/dev/null 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "non-loopback target: exit $rc, want 2"
rc=0; "$build/load" --address "$empty" --method read --duration 3h >/dev/null 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "bad duration: exit $rc, want 2"
rc=0; "$build/load" --address "$empty" --method list --view all >/dev/null 2>&1 || rc=$?
[[ $rc == 2 ]] || fail "bad view: exit $rc, want 2"

# The stream server reports its peak memory when it stops.
kill "${pids[1]}"; wait "${pids[1]}" || true
grep -q '^peak_rss_kib [1-9]' "$work/bench-ref-stream.out" || fail "no peak_rss_kib line at exit"
echo PASS
