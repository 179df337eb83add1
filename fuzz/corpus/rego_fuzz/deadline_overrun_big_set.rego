package p

import rego.v1

s := {x | some x in numbers.range(0, 5000000)}
