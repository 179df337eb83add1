package b
import rego.v1
names := ["x", "y"]
