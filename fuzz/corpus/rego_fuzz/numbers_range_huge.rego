package p

import rego.v1

r := count(numbers.range(0, 2000000000))
