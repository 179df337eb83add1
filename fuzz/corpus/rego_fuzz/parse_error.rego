package p

import rego.v1

x := 1 if {
