package fuzz.rules

import rego.v1

default level := "none"

level := "high" if input.user.role >= 2

names contains n if {
	some x in input.items
	is_string(x)
	n := upper(x)
}

counts[k] := v if {
	some k, x in {"a": [1, 2], "b": [3]}
	v := count(x)
}

nums := [y | some x in input.items; is_number(x); y := x * 2]

all_small if every x in [1, 2, 3] { x < 10 }

double(x) := x * 2

sq := double(21)

msg := sprintf("%s/%d/%v", [input.action, input.user.user_id, input.items])

bucket := b if {
	input.user.role > 5
	b := "big"
} else := "small"
