package p

x := sprintf("%66666666666666v", [1])
