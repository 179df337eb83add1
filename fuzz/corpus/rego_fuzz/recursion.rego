package p

import rego.v1

a := b
b := a
