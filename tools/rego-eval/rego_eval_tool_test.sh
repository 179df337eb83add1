#!/usr/bin/env bash
# rego-eval's options as a script would use them: folders of policies and data, input on
# standard input, the output formats and the exit status of --fail / --fail-defined.
set -uo pipefail
tool=$1
dir=$(dirname "$0")/testdata
fails=0
check() {  # name, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fails=$((fails + 1)); fi
}

out=$(echo '{"user": "ann"}' | "$tool" -d "$dir/a" -d "$dir/b" -I 'x = data.a.allow; n = data.b.names')
check "two folders, input from standard input" '[ "$out" = "[{\"n\":[\"x\",\"y\"],\"x\":true}]" ]'
out=$("$tool" -d "$dir/a" -d "$dir/b" 'x = data.nested.max')
check "data.json at its folder's path" '[ "$out" = "[{\"x\":3}]" ]'
out=$("$tool" -d "$dir/a" --format json 'x = 1')
check "--format json is the default output" '[ "$out" = "[{\"x\":1}]" ]'
out=$("$tool" -d "$dir/b" --format pretty 'x = data.b.names')
check "pretty: one value, indented" '[ "$out" = "$(printf "[\n  \"x\",\n  \"y\"\n]")" ]'
out=$("$tool" -d "$dir/b" --format pretty 'data.b.names[i] = v')
check "pretty: a table of bindings" 'grep -q "^| i | v   |$" <<<"$out" && grep -q "^| 1 | \"y\" |$" <<<"$out"'
out=$("$tool" -d "$dir/a" --format pretty 'data.a.allow')
check "pretty: undefined" '[ "$out" = undefined ]'
echo '{"user": "ann"}' | "$tool" -d "$dir/a" -I --format pretty 'data.a.allow' >/dev/null

"$tool" -d "$dir/a" --fail 'data.a.allow' >/dev/null; rc=$?
check "--fail: undefined exits 1" '[ $rc -eq 1 ]'
echo '{"user": "ann"}' | "$tool" -d "$dir/a" -I --fail 'data.a.allow' >/dev/null; rc=$?
check "--fail: defined exits 0" '[ $rc -eq 0 ]'
echo '{"user": "ann"}' | "$tool" -d "$dir/a" -I --fail-defined 'data.a.allow' >/dev/null; rc=$?
check "--fail-defined: defined exits 1" '[ $rc -eq 1 ]'
"$tool" -d "$dir/a" --fail-defined 'data.a.allow' >/dev/null; rc=$?
check "--fail-defined: undefined exits 0" '[ $rc -eq 0 ]'
"$tool" -d "$dir/a" 'data.a.allow' >/dev/null; rc=$?
check "without them, undefined exits 0" '[ $rc -eq 0 ]'
echo 'not json' | "$tool" -d "$dir/a" -I 'data.a.allow' >/dev/null 2>&1; rc=$?
check "bad input on standard input exits 1" '[ $rc -eq 1 ]'
"$tool" -d "$dir/a" --format yaml 'x = 1' >/dev/null 2>&1; rc=$?
check "an unknown format is bad usage" '[ $rc -eq 2 ]'
"$tool" -d "$dir/a" -I -i x.json 'x = 1' </dev/null >/dev/null 2>&1; rc=$?
check "-I and -i together are bad usage" '[ $rc -eq 2 ]'
exit $fails
