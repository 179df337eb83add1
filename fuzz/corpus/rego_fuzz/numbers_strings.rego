package fuzz.nums

import rego.v1

d := 10 / 4
q := 7 % 3
neg := -1.5e300 * 1e10
huge := 1e400 + 1
frac := 0.1 + 0.2
cmp if 1.0 == 1
fi := format_int(255, 16)
bits := bits.lsh(1, 62)
rng := numbers.range(5, 1)
units := units.parse_bytes("10KiB")
sv := semver.compare("1.2.3", "1.10.0")
tr := trim_space("  x  ")
rep := strings.replace_n({"a": "b"}, "banana")
glob if glob.match("*.rego", [], "all.rego")
found := regex.find_n(`[0-9]+`, "a1b22c333", -1)
spl := regex.split(`\s+`, "a  b c")
rev := strings.reverse("Grüße")
sp := sprintf("%05.2f|%x|%q", [3.14159, 255, "x"])
