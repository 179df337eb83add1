package a
import rego.v1
allow if input.user == "ann"
limit := data.nested.max
