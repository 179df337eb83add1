# Example permission policy for local runs: everyone may read (and list) problems; moderators
# and admins may also create, update and delete them and download their test data.
# Deployers replace this file with their own.
package problem.rbac

import rego.v1

default allow := false

# Roles: 0 spectator, 1 participant, 2 moderator, 3 admin.
allow if input.action == "read"

allow if {
  input.action in {"create", "update", "delete", "read_tests"}
  input.user.role >= 2
}
