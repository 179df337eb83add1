#!/usr/bin/env bash
# The fixed benchmark scenarios against a running stack, printed as one table.
#
# The stack (the service, its session service and its database) is brought up by the
# caller; this script only starts its own reference servers (bench-ref-read,
# bench-ref-empty, bench-ref-stream, bench-ref-download), a fresh one for every scenario, and
# stops them again. It adds problems to the service's database (creations, a problem with
# test data to download, problems to list) and deletes those it created when it is done.
#
#   bench/scenarios.sh --service HOST:PORT --session HOST:PORT --dsn DSN --token T \
#                      [--service-pid PID] [--id N] [--user-id N] \
#                      [--old-service HOST:PORT] [--old-service-pid PID]
#
# Every flag can come from the environment instead:
#   SERVICE_ADDR   the service under test (problem.v1.ProblemService)              required
#   SESSION_ADDR   the session service that the service uses; bench-ref-read uses it too
#   POSTGRES_DSN   the service's database (libpq keyword or URL form)              required
#   TOKEN          a session token of a user who may read and create problems      required
#   SERVICE_PID    the service's process, for its peak RSS (VmHWM) and CPU per call; needs /proc access
#   READ_ID        the id of a stored problem to read                      (default 1)
#   USER_ID        the user id behind TOKEN, for the pgbench script        (default 1)
#   OLD_SERVICE_ADDR  the same service on a database with only the four original tables
#                  (its old-schema mode: test data go to out.txt only), the reference of
#                  the creations; same session service and token        (default: none)
#   OLD_SERVICE_PID   its process, for its peak RSS
# and the knobs:
#   BUILD_DIR      where load and bench-ref-* are          (default: build/ of this tree)
#   DURATION       seconds measured per read run                           (default 5)
#   WARMUP         unmeasured seconds before each read run                 (default 1)
#   PAIRS          alternating rounds per scenario (A B A B ...)           (default 2)
#   CONCURRENCY    read concurrencies, ascending                           (default "1 16 64")
#   UPLOAD_SIZE    test bytes per creation                                 (default 64MiB)
#   UPLOAD_CHUNKS  chunk sizes of the creations                   (default "64KiB 1MiB")
#   UPLOAD_COUNT   creations per run                                       (default 3)
#   STREAM_ARGS    HTTP/2 settings of bench-ref-stream       (default "--bdp-probe off")
#   DOWNLOAD_SIZE  test bytes of the downloaded problem                    (default 64MiB)
#   DOWNLOAD_COUNT downloads per run                                       (default 3)
#   LIST_PAGE      problems per ListProblems page                          (default 50)
#   LIST_CONCURRENCY  concurrency of the list runs                         (default 16)
#   SKIP_READS=1, SKIP_CREATES=1, SKIP_DOWNLOADS=1, SKIP_LISTS=1   leave a group out
#   RESULTS        file that receives every raw result as a JSON line (default: a temp file)
#
# Rows: read at each concurrency with calls/s of the service, bench-ref-read (the
# reference: the same session Read and two SELECTs with nothing else), the CPU time per call
# of both (user + system of the process, /proc/PID/stat), bench-ref-empty (the gRPC floor)
# and pgbench on the two SELECTs; create with MiB/s and peak RSS of the service, of the
# old-schema service (test data to out.txt only: today's creation) and of bench-ref-stream;
# tests (download) with MiB/s of the service and bench-ref-download; list with calls/s of the
# service and of bench-ref-empty answering pages of the same size.
# "ratio" is service / reference over the means of the rounds, and "spread" the lowest and
# highest ratio of one round's pair. A creation also converts its statement and inserts the
# problem, which the raw stream does not: "streaming" is the ratio to the raw stream with the
# median time of a creation without test data taken off. Failed calls are counted in the
# "err" columns; a row with errors does not measure what it says.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

while [[ $# -gt 0 ]]; do
  case $1 in
    --service) SERVICE_ADDR=$2; shift 2 ;;
    --service-pid) SERVICE_PID=$2; shift 2 ;;
    --session) SESSION_ADDR=$2; shift 2 ;;
    --dsn) POSTGRES_DSN=$2; shift 2 ;;
    --token) TOKEN=$2; shift 2 ;;
    --id) READ_ID=$2; shift 2 ;;
    --user-id) USER_ID=$2; shift 2 ;;
    --old-service) OLD_SERVICE_ADDR=$2; shift 2 ;;
    --old-service-pid) OLD_SERVICE_PID=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "scenarios.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

: "${SERVICE_ADDR:?set --service or SERVICE_ADDR}"
: "${POSTGRES_DSN:?set --dsn or POSTGRES_DSN}"
: "${TOKEN:?set --token or TOKEN}"
SERVICE_PID=${SERVICE_PID:-}
SESSION_ADDR=${SESSION_ADDR:-}
READ_ID=${READ_ID:-1}
USER_ID=${USER_ID:-1}
BUILD_DIR=${BUILD_DIR:-$here/../build}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
PAIRS=${PAIRS:-2}
CONCURRENCY=${CONCURRENCY:-1 16 64}
UPLOAD_SIZE=${UPLOAD_SIZE:-64MiB}
UPLOAD_CHUNKS=${UPLOAD_CHUNKS:-64KiB 1MiB}
UPLOAD_COUNT=${UPLOAD_COUNT:-3}
STREAM_ARGS=${STREAM_ARGS:---bdp-probe off}
OLD_SERVICE_ADDR=${OLD_SERVICE_ADDR:-}
OLD_SERVICE_PID=${OLD_SERVICE_PID:-}
DOWNLOAD_SIZE=${DOWNLOAD_SIZE:-64MiB}
DOWNLOAD_COUNT=${DOWNLOAD_COUNT:-3}
LIST_PAGE=${LIST_PAGE:-50}
LIST_CONCURRENCY=${LIST_CONCURRENCY:-16}
SKIP_READS=${SKIP_READS:-0}
SKIP_CREATES=${SKIP_CREATES:-0}
SKIP_DOWNLOADS=${SKIP_DOWNLOADS:-0}
SKIP_LISTS=${SKIP_LISTS:-0}

for tool in load bench-ref-read bench-ref-empty bench-ref-stream bench-ref-download; do
  [[ -x $BUILD_DIR/$tool ]] || { echo "scenarios.sh: $BUILD_DIR/$tool not built" >&2; exit 2; }
done
for tool in jq pgbench awk psql; do
  command -v $tool >/dev/null || { echo "scenarios.sh: $tool not found" >&2; exit 2; }
done
if [[ $SKIP_READS != 1 && -z $SESSION_ADDR ]]; then
  echo "scenarios.sh: set --session or SESSION_ADDR for bench-ref-read" >&2
  exit 2
fi

work=$(mktemp -d /tmp/bench-scenarios.XXXXXX)
RESULTS=${RESULTS:-$work/results.jsonl}
started=()  # PIDs of the reference servers this script started

# sql STATEMENT: runs it on the service's database; prints the first column of the rows.
sql() { psql -X -q -tA -v ON_ERROR_STOP=1 -d "$POSTGRES_DSN" -c "$1"; }
# Problems with ids above this one are this run's, and go at its end.
first_own_id=
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $first_own_id ]]; then
    sql "DELETE FROM problems WHERE id > $first_own_id" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# start_ref NAME ARGS...: starts a reference server on a free port; sets ref_pid, ref_addr.
start_ref() {
  local name=$1; shift
  local out=$work/$name.$RANDOM.out
  "$BUILD_DIR/$name" --listen 127.0.0.1:0 "$@" >"$out" 2>&1 &
  ref_pid=$!
  started+=("$ref_pid")
  ref_addr=
  for _ in $(seq 100); do
    ref_addr=$(sed -n '1s/^listening on //p' "$out")
    [[ -n $ref_addr ]] && return 0
    kill -0 "$ref_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "scenarios.sh: $name did not start:" >&2
  cat "$out" >&2
  exit 1
}

stop_ref() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# peak_kib PID: VmHWM of the process in KiB, or "-" when it cannot be read.
peak_kib() {
  local kib=
  if [[ -n $1 ]]; then kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null) || true; fi
  echo "${kib:--}"
}

# rss_kib PID: VmRSS of the process in KiB, or "-".
rss_kib() {
  local kib=
  if [[ -n $1 ]]; then kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null) || true; fi
  echo "${kib:--}"
}

# reset_peak PID: starts VmHWM afresh from the current RSS (Linux clear_refs, value 5).
reset_peak() {
  if [[ -n $1 ]]; then { echo 5 >"/proc/$1/clear_refs"; } 2>/dev/null || true; fi
}

# run_load LABEL ARGS...: one load run; its JSON goes to RESULTS and into $last.
run_load() {
  local label=$1; shift
  local rc=0
  last=$("$BUILD_DIR/load" --json "$@") || rc=$?
  if [[ $rc -ne 0 && $rc -ne 3 ]]; then
    echo "scenarios.sh: load failed ($rc) for $label" >&2
    last='{"calls_per_s":0,"mib_per_s":0,"failed":-1}'
  fi
  jq -c --arg l "$label" '. + {"label": $l}' <<<"$last" >>"$RESULTS"
}

# cpu_ticks PID: user + system time of the process (all its threads) in clock ticks, or "-".
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {
  local t=
  if [[ -n $1 ]]; then t=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || true; fi
  echo "${t:--}"
}

# run_load_cpu PID LABEL ARGS...: run_load, and the CPU time that process PID spent per
# successful call in the measured window (from the end of the warm-up to the end of the
# run) into $last_cpu, in µs ("-" when it cannot be read).
run_load_cpu() {
  local pid=$1; shift
  local label=$1; shift
  local before after
  ( sleep "$WARMUP"; cpu_ticks "$pid" >"$work/cpu.before" ) &
  local sampler=$!
  run_load "$label" "$@"
  wait "$sampler" 2>/dev/null || true
  after=$(cpu_ticks "$pid")
  before=$(cat "$work/cpu.before" 2>/dev/null || echo -)
  last_cpu=$(awk -v a="$after" -v b="$before" -v ok="$(jq .ok <<<"$last")" -v hz="$clk_tck" \
    'BEGIN {if (a == "-" || b == "-" || ok <= 0) print "-"; else printf "%.0f", (a - b) * 1e6 / hz / ok}')
  last=$(jq -c --arg cpu "$last_cpu" '. + {"cpu_us_per_call": $cpu}' <<<"$last")
}

# run_pgbench C: the two SELECTs as one pgbench transaction; prints tps.
pgbench_script=$work/read.sql
cat >"$pgbench_script" <<EOF
SELECT * FROM users WHERE user_id=$USER_ID LIMIT 1;
SELECT * from problems WHERE id=$READ_ID LIMIT 1;
EOF
run_pgbench() {
  local c=$1 out tps
  out=$(pgbench -n -M prepared -c "$c" -j "$c" -T "$DURATION" -f "$pgbench_script" \
    "$POSTGRES_DSN" 2>&1) || { echo "scenarios.sh: pgbench failed: $out" >&2; echo 0; return; }
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | tail -1)
  jq -cn --arg l "pgbench c$c" --argjson tps "${tps:-0}" '{"label": $l, "tps": $tps}' \
    >>"$RESULTS"
  echo "${tps:-0}"
}

# mean V...: arithmetic mean; ratio A B: A/B or "-"; spread "a/b a/b ...": "lo-hi".
mean() { printf '%s\n' "$@" | awk '{s += $1; n++} END {printf "%.1f", n ? s / n : 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
spread() {
  printf '%s\n' "$@" | awk -F/ '$2 > 0 {r = $1 / $2; if (!n || r < lo) lo = r; if (!n || r > hi) hi = r; n++}
    END {if (n) printf "%.2f-%.2f", lo, hi; else print "-"}'
}
sum() { printf '%s\n' "$@" | awk '{s += $1} END {print s + 0}'; }
# mean_known V...: the mean of the values that are not "-" (rounded), or "-".
mean_known() {
  printf '%s\n' "$@" | awk '$1 != "-" {s += $1; n++} END {if (n) printf "%.0f", s / n; else print "-"}'
}

first_own_id=$(sql "SELECT coalesce(max(id), 0) FROM problems")

rows=()
read_args=(--method read --id "$READ_ID" --token "$TOKEN" --duration "${DURATION}s"
  --warmup "${WARMUP}s")

if [[ $SKIP_READS != 1 ]]; then
  for c in $CONCURRENCY; do
    # Fresh references per concurrency: a sync server keeps its threads after a burst.
    start_ref bench-ref-read --auth "$SESSION_ADDR" --dsn "$POSTGRES_DSN"
    read_pid=$ref_pid read_addr=$ref_addr
    start_ref bench-ref-empty
    empty_pid=$ref_pid empty_addr=$ref_addr
    svc=() ref=() empty=() pg=() pairs=() svc_err=() ref_err=() svc_cpu=() ref_cpu=()
    for round in $(seq "$PAIRS"); do
      echo "read c$c round $round/$PAIRS" >&2
      run_load_cpu "$SERVICE_PID" "service read c$c" --address "$SERVICE_ADDR" --concurrency "$c" \
        "${read_args[@]}"
      s=$(jq .calls_per_s <<<"$last"); svc+=("$s"); svc_err+=("$(jq .failed <<<"$last")")
      svc_cpu+=("$last_cpu")
      run_load_cpu "$read_pid" "ref-read c$c" --address "$read_addr" --concurrency "$c" \
        "${read_args[@]}"
      r=$(jq .calls_per_s <<<"$last"); ref+=("$r"); ref_err+=("$(jq .failed <<<"$last")")
      ref_cpu+=("$last_cpu")
      pairs+=("$s/$r")
      run_load "ref-empty c$c" --address "$empty_addr" --concurrency "$c" --method empty \
        --duration "${DURATION}s" --warmup "${WARMUP}s"
      empty+=("$(jq .calls_per_s <<<"$last")")
      pg+=("$(run_pgbench "$c")")
    done
    stop_ref "$read_pid"
    stop_ref "$empty_pid"
    ms=$(mean "${svc[@]}") mr=$(mean "${ref[@]}")
    rows+=("$(printf '%-14s %10s %10s %6s %11s %9s %9s %10s %10s %5s %5s' "read c$c" "$ms" \
      "$mr" "$(ratio "$ms" "$mr")" "$(spread "${pairs[@]}")" "$(mean_known "${svc_cpu[@]}")" \
      "$(mean_known "${ref_cpu[@]}")" "$(mean "${empty[@]}")" "$(mean "${pg[@]}")" \
      "$(sum "${svc_err[@]}")" "$(sum "${ref_err[@]}")")")
  done
  # The FULL view (the problem with its details, one statement) against the BASIC view at
  # concurrency 1: the median latency of each, alternating.
  full=() basic=() views=()
  for round in $(seq "$PAIRS"); do
    echo "read views c1 round $round/$PAIRS" >&2
    run_load "service read basic c1" --address "$SERVICE_ADDR" --concurrency 1 \
      "${read_args[@]}" --view basic
    b=$(jq .latency_us.p50 <<<"$last"); basic+=("$b")
    run_load "service read full c1" --address "$SERVICE_ADDR" --concurrency 1 \
      "${read_args[@]}" --view full
    f=$(jq .latency_us.p50 <<<"$last"); full+=("$f")
    views+=("$f/$b")
  done
  view_row="read c1 median latency: full view $(mean "${full[@]}") µs, basic view $(mean "${basic[@]}") µs, full/basic $(ratio "$(mean "${full[@]}")" "$(mean "${basic[@]}")") ($(spread "${views[@]}"))"
fi

# max_peak KIB...: the highest in MiB, or "-".
max_peak() { printf '%s\n' "$@" | awk '$1 != "-" {if ($1 > m) m = $1; n++}
  END {if (n) printf "%.0f", m / 1024; else print "-"}'; }

create_rows=()
fixed_ms=
if [[ $SKIP_CREATES != 1 ]]; then
  # The cost of a creation that does not depend on its test data (permission, the Pandoc
  # conversion, the insert): the median latency of creations without any.
  echo "create without test data" >&2
  run_load "service create empty" --address "$SERVICE_ADDR" --method create --token "$TOKEN" \
    --concurrency 1 --count $((UPLOAD_COUNT * PAIRS * 2)) --warmup 0 --total-size 0
  fixed_ms=$(jq '.latency_us.p50 / 1000' <<<"$last")
  upload_mib=$(awk -v s="$UPLOAD_SIZE" 'BEGIN {
    n = s + 0; u = s; sub(/^[0-9.]+/, "", u)
    f = u == "GiB" ? 1024 : u == "MiB" ? 1 : u == "KiB" ? 1 / 1024 : 1 / 1048576
    print n * f }')
  for chunk in $UPLOAD_CHUNKS; do
    create_args=(--method create --token "$TOKEN" --concurrency 1 --count "$UPLOAD_COUNT"
      --warmup 0 --chunk-size "$chunk" --total-size "$UPLOAD_SIZE")
    svc=() old=() ref=() old_pairs=() pairs=() svc_peak=() svc_base=() old_peak=() ref_peak=()
    svc_err=() old_err=() ref_err=()
    for round in $(seq "$PAIRS"); do
      echo "create $UPLOAD_SIZE in $chunk chunks round $round/$PAIRS" >&2
      reset_peak "$SERVICE_PID"
      svc_base+=("$(rss_kib "$SERVICE_PID")")
      run_load "service create $chunk" --address "$SERVICE_ADDR" "${create_args[@]}"
      s=$(jq .mib_per_s <<<"$last"); svc+=("$s"); svc_err+=("$(jq .failed <<<"$last")")
      svc_peak+=("$(peak_kib "$SERVICE_PID")")
      # The test data stay in the database; this run's problems are not needed any more.
      sql "DELETE FROM problems WHERE id > $first_own_id" >/dev/null
      if [[ -n $OLD_SERVICE_ADDR ]]; then
        reset_peak "$OLD_SERVICE_PID"
        run_load "old-schema create $chunk" --address "$OLD_SERVICE_ADDR" "${create_args[@]}"
        o=$(jq .mib_per_s <<<"$last"); old+=("$o"); old_err+=("$(jq .failed <<<"$last")")
        old_peak+=("$(peak_kib "$OLD_SERVICE_PID")")
        old_pairs+=("$s/$o")
      fi
      # shellcheck disable=SC2086  # STREAM_ARGS is a list of flags
      start_ref bench-ref-stream --out "$work/stream.out" $STREAM_ARGS
      run_load "ref-stream create $chunk" --address "$ref_addr" "${create_args[@]}"
      r=$(jq .mib_per_s <<<"$last"); ref+=("$r"); ref_err+=("$(jq .failed <<<"$last")")
      ref_peak+=("$(peak_kib "$ref_pid")")
      stop_ref "$ref_pid"
      rm -f "$work/stream.out"
      pairs+=("$s/$r")
    done
    ms=$(mean "${svc[@]}") mr=$(mean "${ref[@]}") mo=-
    [[ ${#old[@]} -gt 0 ]] && mo=$(mean "${old[@]}")
    # The ratio of the streaming alone: the service's time less the fixed cost.
    streaming=$(awk -v ms="$ms" -v mr="$mr" -v f="$fixed_ms" -v mib="$upload_mib" 'BEGIN {
      t = mib / ms - f / 1000; if (ms > 0 && mr > 0 && t > 0) printf "%.2f", (mib / mr) / t
      else print "-" }')
    create_rows+=("$(printf '%-22s %9s %9s %6s %11s %9s %6s %9s %11s %9s %9s %9s %5s %5s %5s' \
      "create $UPLOAD_SIZE/$chunk" "$ms" "$mo" "$(ratio "$ms" "$mo")" \
      "$(spread "${old_pairs[@]}")" "$mr" "$(ratio "$ms" "$mr")" "$streaming" \
      "$(spread "${pairs[@]}")" "$(max_peak "${svc_base[@]}")" "$(max_peak "${svc_peak[@]}")" \
      "$(max_peak "${old_peak[@]}")" "$(sum "${svc_err[@]}")" "$(sum "${old_err[@]}")" \
      "$(sum "${ref_err[@]}")")")
  done
fi

download_rows=()
if [[ $SKIP_DOWNLOADS != 1 ]]; then
  # One problem with DOWNLOAD_SIZE of test data, uploaded in 1 MiB chunks.
  echo "create the problem to download" >&2
  run_load "service create for download" --address "$SERVICE_ADDR" --method create \
    --token "$TOKEN" --count 1 --warmup 0 --chunk-size 1MiB --total-size "$DOWNLOAD_SIZE"
  download_id=$(sql "SELECT max(id) FROM problems")
  download_args=(--method tests --id "$download_id" --token "$TOKEN" --concurrency 1
    --count "$DOWNLOAD_COUNT" --warmup 0)
  svc=() ref=() pairs=() svc_peak=() svc_base=() ref_peak=() svc_err=() ref_err=()
  for round in $(seq "$PAIRS"); do
    echo "download $DOWNLOAD_SIZE round $round/$PAIRS" >&2
    reset_peak "$SERVICE_PID"
    svc_base+=("$(rss_kib "$SERVICE_PID")")
    run_load "service tests" --address "$SERVICE_ADDR" "${download_args[@]}"
    s=$(jq .mib_per_s <<<"$last"); svc+=("$s"); svc_err+=("$(jq .failed <<<"$last")")
    svc_peak+=("$(peak_kib "$SERVICE_PID")")
    start_ref bench-ref-download --size "$DOWNLOAD_SIZE" --chunk-size 1MiB
    run_load "ref-download tests" --address "$ref_addr" "${download_args[@]}"
    r=$(jq .mib_per_s <<<"$last"); ref+=("$r"); ref_err+=("$(jq .failed <<<"$last")")
    ref_peak+=("$(peak_kib "$ref_pid")")
    stop_ref "$ref_pid"
    pairs+=("$s/$r")
  done
  ms=$(mean "${svc[@]}") mr=$(mean "${ref[@]}")
  download_rows+=("$(printf '%-22s %9s %9s %6s %11s %9s %9s %9s %5s %5s' \
    "tests $DOWNLOAD_SIZE" "$ms" "$mr" "$(ratio "$ms" "$mr")" "$(spread "${pairs[@]}")" \
    "$(max_peak "${svc_base[@]}")" "$(max_peak "${svc_peak[@]}")" "$(max_peak "${ref_peak[@]}")" \
    "$(sum "${svc_err[@]}")" "$(sum "${ref_err[@]}")")")
fi

list_rows=()
if [[ $SKIP_LISTS != 1 ]]; then
  # At least one full page to list: problems without test data, added straight to the table.
  have=$(sql "SELECT count(*) FROM problems")
  if ((have < LIST_PAGE)); then
    sql "INSERT INTO problems (name, description, time_limit, memory_limit)
      SELECT 'listed ' || i, 'Given \$a\$ and \$b\$, print \$a+b\$.', 1000, 256
      FROM generate_series(1, $((LIST_PAGE - have))) AS i" >/dev/null
  fi
  start_ref bench-ref-empty
  empty_pid=$ref_pid empty_addr=$ref_addr
  list_args=(--method list --page-size "$LIST_PAGE" --token "$TOKEN"
    --concurrency "$LIST_CONCURRENCY" --duration "${DURATION}s" --warmup "${WARMUP}s")
  svc=() ref=() pairs=() svc_err=() ref_err=()
  for round in $(seq "$PAIRS"); do
    echo "list $LIST_PAGE per page c$LIST_CONCURRENCY round $round/$PAIRS" >&2
    run_load "service list" --address "$SERVICE_ADDR" "${list_args[@]}"
    s=$(jq .calls_per_s <<<"$last"); svc+=("$s"); svc_err+=("$(jq .failed <<<"$last")")
    run_load "ref-empty list" --address "$empty_addr" "${list_args[@]}"
    r=$(jq .calls_per_s <<<"$last"); ref+=("$r"); ref_err+=("$(jq .failed <<<"$last")")
    pairs+=("$s/$r")
  done
  stop_ref "$empty_pid"
  ms=$(mean "${svc[@]}") mr=$(mean "${ref[@]}")
  list_rows+=("$(printf '%-22s %9s %9s %6s %11s %11s %5s %5s' \
    "list $LIST_PAGE/page c$LIST_CONCURRENCY" "$ms" "$mr" "$(ratio "$ms" "$mr")" \
    "$(spread "${pairs[@]}")" "$(awk -v c="$ms" -v p="$LIST_PAGE" 'BEGIN {printf "%.0f", c * p}')" \
    "$(sum "${svc_err[@]}")" "$(sum "${ref_err[@]}")")")
fi

echo
echo "service $SERVICE_ADDR, ${DURATION}s per run after ${WARMUP}s warm-up, $PAIRS alternating rounds"
if [[ ${#rows[@]} -gt 0 ]]; then
  printf '%-14s %10s %10s %6s %11s %9s %9s %10s %10s %5s %5s\n' "scenario" "service/s" \
    "ref-read/s" "ratio" "spread" "svc cpu" "ref cpu" "empty/s" "pgbench/s" "err" "r-err"
  printf '%s\n' "${rows[@]}"
  echo "(cpu: user + system µs of the process per successful call, from /proc/PID/stat over"
  echo " the measured window; the service's needs --service-pid)"
  if [[ -n ${view_row:-} ]]; then echo "$view_row"; fi
fi
if [[ ${#create_rows[@]} -gt 0 ]]; then
  [[ ${#rows[@]} -gt 0 ]] && echo
  printf '%-22s %9s %9s %6s %11s %9s %6s %9s %11s %9s %9s %9s %5s %5s %5s\n' "scenario" \
    "svc MiB/s" "old MiB/s" "ratio" "spread" "ref MiB/s" "ratio" "streaming" "spread" \
    "svc base" "svc peak" "old peak" "err" "o-err" "r-err"
  printf '%s\n' "${create_rows[@]}"
  echo "(old: the service on a database without the test-data tables, writing out.txt only;"
  echo " ref: bench-ref-stream, raw gRPC streaming into a file)"
  echo "(a creation without test data takes ${fixed_ms} ms, median: permission, conversion and"
  echo " insert; streaming is the ratio to ref with that fixed cost taken off the service's time)"
  echo "(RSS in MiB, highest of the rounds: svc base is the service's VmRSS before a run, svc"
  echo " peak its VmHWM after it; the peak is reset to the base before each run when"
  echo " /proc/PID/clear_refs is writable, else it is the process's since its start)"
fi
if [[ ${#download_rows[@]} -gt 0 ]]; then
  echo
  printf '%-22s %9s %9s %6s %11s %9s %9s %9s %5s %5s\n' "scenario" "svc MiB/s" "ref MiB/s" \
    "ratio" "spread" "svc base" "svc peak" "ref peak" "err" "r-err"
  printf '%s\n' "${download_rows[@]}"
  echo "(ref: bench-ref-download, the same bytes streamed from memory in 1 MiB messages)"
fi
if [[ ${#list_rows[@]} -gt 0 ]]; then
  echo
  printf '%-22s %9s %9s %6s %11s %11s %5s %5s\n' "scenario" "svc/s" "floor/s" "ratio" \
    "spread" "problems/s" "err" "r-err"
  printf '%s\n' "${list_rows[@]}"
  echo "(floor: bench-ref-empty answering pages of as many copies of one problem)"
fi
if [[ -z ${RESULTS_KEEP:-} && $RESULTS == "$work/results.jsonl" ]]; then
  cp "$RESULTS" "/tmp/bench-scenarios-last.jsonl"
  echo "raw results: /tmp/bench-scenarios-last.jsonl"
else
  echo "raw results: $RESULTS"
fi
