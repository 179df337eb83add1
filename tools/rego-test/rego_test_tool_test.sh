#!/usr/bin/env bash
# rego-test run as a policy author would: its lines, the failing expression's location,
# --run, data beside the policies, and its exit status.
set -uo pipefail
tool=$1
dir=$(dirname "$0")/testdata/policy
fails=0
check() {  # name, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fails=$((fails + 1)); fi
}

out=$("$tool" "$dir"); rc=$?
check "a failing test makes the exit status 1" '[ $rc -eq 1 ]'
check "data.json at the folder's root" 'grep -qx "data.limits.test_max_from_data: PASS (.*)" <<<"$out"'
check "data.yaml at its folder's path" \
  'grep -q "^data.limits.test_team_from_nested_data: PASS" <<<"$out"'
check "the failing expression's location" \
  'grep -A1 "^data.limits.test_fails_at_second_line: FAIL" <<<"$out" | grep -q "limits_test.rego:13: "'
check "a false test fails" 'grep -q "^data.limits.test_false_value: FAIL" <<<"$out"'
check "only test_ rules run" '! grep -q helper_not_a_test <<<"$out"'
check "todo_ rules are skipped" 'grep -qx "data.limits.todo_test_later: SKIPPED" <<<"$out"'
check "the counts" \
  'grep -qx "PASS: 2/5" <<<"$out" && grep -qx "FAIL: 2/5" <<<"$out" && grep -qx "SKIPPED: 1/5" <<<"$out"'

out=$("$tool" --run 'data\.limits\.test_(max|team)' "$dir"); rc=$?
check "--run keeps the matching tests, and passing ones exit 0" \
  '[ $rc -eq 0 ] && grep -qx "PASS: 2/2" <<<"$out"'
out=$("$tool" "$dir/limits_test.rego"); rc=$?
check "a file named directly brings the data beside it" \
  'grep -q "^data.limits.test_max_from_data: PASS" <<<"$out"'
out=$("$tool" "$dir" "$dir/limits_test.rego")
check "a file named twice runs once" 'grep -qx "PASS: 2/5" <<<"$out"'
"$tool" --run nothing_matches "$dir" >/dev/null 2>&1; rc=$?
check "no test at all is an error" '[ $rc -eq 1 ]'
"$tool" --run '(' "$dir" >/dev/null 2>&1; rc=$?
check "a bad --run expression is bad usage" '[ $rc -eq 2 ]'
"$tool" --bogus "$dir" >/dev/null 2>&1; rc=$?
check "bad usage exits 2" '[ $rc -eq 2 ]'
"$tool" "$dir/missing" >/dev/null 2>&1; rc=$?
check "a missing path is an error" '[ $rc -eq 1 ]'
exit $fails
