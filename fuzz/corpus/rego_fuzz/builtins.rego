package fuzz.builtins

import rego.v1

s := concat(",", ["a", "b", "c"])
parts := split("x.y.z", ".")
rx if regex.match(`^up[a-z]+$`, input.action)
j := json.unmarshal(`{"a": [1, 2.50, null]}`)
enc := json.marshal({"k": {1, 2}})
b64 := base64.encode(input.text)
t := time.parse_rfc3339_ns(input.user.updated_at)
n := to_number("12.5e3")
r := round(2.5)
big := 123456789012345678901234567890 * 987654321
sub := substring(input.text, 1, 3)
ix := indexof(input.text, "世")
sset := {x | some x in numbers.range(1, 5)} - {2, 3}
u := union({{1}, {2, 3}})
obj := object.union({"a": 1}, {"b": {"c": 2}})
f := [x | some x in [3, 1, 2]; x > 1]
srt := sort(f)
