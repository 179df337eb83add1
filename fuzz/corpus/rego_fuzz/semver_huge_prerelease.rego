package p

x := semver.compare("1.0.0-99999999999999999999", "1.0.0-1")
