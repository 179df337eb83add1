# Tests of the example policy: build/rego-test opa/
package problem.rbac_test

import rego.v1

import data.problem.rbac

user(role) := {"user_id": 7, "role": role, "updated_at": null}

test_everyone_may_read if {
	every role in [0, 1, 2, 3] {
		rbac.allow with input as {"user": user(role), "action": "read"}
	}
}

test_moderators_and_admins_may_change if {
	every role in [2, 3] {
		every action in ["create", "update", "delete"] {
			rbac.allow with input as {"user": user(role), "action": action}
		}
	}
}

test_spectators_and_participants_may_not_change if {
	every role in [0, 1] {
		every action in ["create", "update", "delete"] {
			not rbac.allow with input as {"user": user(role), "action": action}
		}
	}
}

test_unknown_actions_are_denied if {
	not rbac.allow with input as {"user": user(3), "action": "rename"}
}

test_no_input_is_denied if {
	rbac.allow == false with input as {}
}
