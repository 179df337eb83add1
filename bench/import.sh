#!/usr/bin/env bash
# Imports of packages against creations with the same bytes, on one service over a throwaway
# cluster (fsync off, as bench/run.sh), in alternating pairs within every round:
#   - CreateProblem with SIZE bytes of test data, then ImportPackage of a Kattis package whose
#     TESTS tests hold the same SIZE bytes (a new problem): MiB/s of test data each, the
#     ratio, and the service's peak RSS during the import (VmHWM, reset before it);
#   - the same package with one test changed, imported into that problem: its time against
#     the first import's, and the bytes it wrote (file pieces added, and WAL);
#   - ReadFile of one test, repeated to SIZE bytes, against ReadProblemTests of the created
#     problem's SIZE bytes: MiB/s each and the ratio.
# Between rounds the problems and files are deleted, so that every first import stores all.
#
#   bench/import.sh
#
# Environment: BUILD_DIR (default build/ of this tree), SIZE (bytes, default 1 GiB), TESTS
# (default 64), ROUNDS (default 3), STORE=1 to keep the package's entries uncompressed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/common/stack.sh
BUILD_DIR=$(build_dir)
SIZE=${SIZE:-$((1 << 30))}
TESTS=${TESTS:-64}
ROUNDS=${ROUNDS:-3}
STORE=${STORE:-0}
for tool in tester-service load bench-package session-dev-server pandoc-http-server; do
  [[ -x $BUILD_DIR/$tool ]] || { echo "import.sh: $BUILD_DIR/$tool not built" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "import.sh: jq not found" >&2; exit 2; }

me=import.sh
stack_dir bench-import
start_pg "-c max_wal_size=8GB"
q() { psql -X -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d judge -c "$1"; }
psql -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -c "CREATE DATABASE judge"
psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d judge \
  -f deploy/schema.sql >/dev/null
q "INSERT INTO users (user_id, role) VALUES (1, 3)" >/dev/null
start_helpers "$BUILD_DIR" bench
port=$(free_port)
service_dir "$work/svc"
service_env "$work/svc" "$port" "host=127.0.0.1 port=$pg_port dbname=judge user=postgres"
(cd "$work/svc" && exec "$BUILD_DIR/tester-service") 2>"$work/svc.log" &
svc=$!
pids+=("$svc")
addr=127.0.0.1:$port
wait_port "$port"

store=()
[[ $STORE == 1 ]] && store=(--store)
echo "making the packages: $TESTS tests, $SIZE bytes" >&2
"$BUILD_DIR/bench-package" --out "$work/a.zip" --tests "$TESTS" --size "$SIZE" "${store[@]}"
"$BUILD_DIR/bench-package" --out "$work/b.zip" --tests "$TESTS" --size "$SIZE" --change 7 \
  "${store[@]}"
archive=$(stat -c %s "$work/a.zip")

# call METHOD ARGS...: one measured call; prints its seconds.
call() {
  local json rc=0 method=$1
  shift
  json=$("$BUILD_DIR/load" --address "$addr" --method "$method" --token "$token" --count "${COUNT:-1}" \
    --warmup 0 --timeout 30m --max-time 30m --json "$@") || rc=$?
  [[ $rc == 0 ]] || { echo "import.sh: $method failed ($rc)" >&2; tail -5 "$work/svc.log" >&2; exit 1; }
  jq -r ".latency_us.mean * ${COUNT:-1} / 1e6" <<<"$json"
}
mib() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.0f", b / 1048576 / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf '%-5s %8s %8s %6s %9s %9s %6s %12s %12s %8s %8s %6s\n' round "create" "import" \
  "i/c" "peak RSS" "reimport" "re/i" "pieces put" "WAL" "tests" "file" "f/t"
for round in $(seq "$ROUNDS"); do
  q "DELETE FROM problems; DELETE FROM files;" >/dev/null
  q "VACUUM" >/dev/null 2>&1 || true
  q "CHECKPOINT" >/dev/null
  t_create=$(call create --total-size "$SIZE" --chunk-size 1MiB)
  created=$(q "SELECT max(id) FROM problems")
  { echo 5 >"/proc/$svc/clear_refs"; } 2>/dev/null || true
  t_import=$(call import --package "$work/a.zip" --chunk-size 1MiB)
  peak=$(awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$svc/status")
  imported=$(q "SELECT max(id) FROM problems")
  pieces0=$(q "SELECT count(*) FROM file_chunks")
  wal0=$(q "SELECT pg_current_wal_lsn()")
  t_again=$(call import --package "$work/b.zip" --id "$imported" --chunk-size 1MiB)
  pieces=$(( $(q "SELECT count(*) FROM file_chunks") - pieces0 ))
  wal=$(q "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '$wal0')")
  t_tests=$(call tests --id "$created")
  sha=$(q "SELECT f.sha256 FROM revision_files r JOIN files f ON f.id = r.file_id
           WHERE r.problem_id = $imported AND r.path = 'data/secret/0001.in' LIMIT 1")
  each=$((SIZE / TESTS))
  t_file=$(COUNT=$TESTS call file --id "$imported" --sha256 "$sha")
  printf '%-5s %8s %8s %6s %9s %9s %6s %12s %12s %8s %8s %6s\n' "$round" \
    "$(mib "$SIZE" "$t_create")" "$(mib "$SIZE" "$t_import")" "$(ratio "$t_create" "$t_import")" \
    "$peak MiB" "$(printf '%.2fs' "$t_again")" "$(ratio "$t_again" "$t_import")" \
    "$((pieces * 8120 / 1024)) KiB" "$((${wal%.*} / 1024)) KiB" \
    "$(mib "$SIZE" "$t_tests")" "$(mib $((each * TESTS)) "$t_file")" \
    "$(ratio "$t_tests" "$t_file")"
done



echo "(MiB/s of test data; the archive is $((archive / 1048576)) MiB; one test is" \
  "$((SIZE / TESTS / 1024)) KiB; 'pieces put' counts the file pieces the re-import added, at" \
  "most 8120 bytes each)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
