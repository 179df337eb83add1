package p

x := semver.compare("1.2.99999999999999999999", "1.2.3")
