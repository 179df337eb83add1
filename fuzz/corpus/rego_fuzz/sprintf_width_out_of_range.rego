package p

x := sprintf("%99999999999999999999999v", [1])
