package fuzz.objs

import rego.v1

o := {"a": {"b": [1, {"c": 2}]}, "d": null}
g := object.get(o, ["a", "b", 1, "c"], "none")
rm := object.remove(o, {"d"})
flt := object.filter(o, ["a"])
keys := {k | some k, _ in o}
patch := json.patch(o, [{"op": "add", "path": "/e", "value": 3}])
by_role[r] contains id if {
	some u in [{"id": 1, "r": "a"}, {"id": 2, "r": "a"}, {"id": 3, "r": "b"}]
	r := u.r
	id := u.id
}
ns := time.parse_rfc3339_ns("2024-02-29T23:59:59.999999999-01:30")
date := time.date(ns)
later := time.add_date(ns, 1, 0, 1)
fmt := time.format([ns, "America/New_York", "2006-01-02T15:04:05Z07:00"])
tok := io.jwt.decode("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln")
h := crypto.sha256("abc")
cidr if net.cidr_contains("10.0.0.0/8", "10.1.2.3")
y := yaml.marshal({"a": [1, 2]})
