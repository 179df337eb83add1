package fuzz.misc

import rego.v1

deny contains "no action" if not input.action

allowed if {
	not deny["no action"]
	input.user.role in {1, 2, 3}
}

mocked := x if {
	x := allowed with input.user.role as 0
}

path := walked if {
	walked := [p | walk(input, [p, _])]
}

ref := data.fuzz.misc.allowed
