package limits

import rego.v1

max_size := data.limits.max

test_max_from_data if max_size == 10

test_team_from_nested_data if data.teams.red.members == ["ann"]

test_fails_at_second_line if {
	max_size > 1
	max_size > 100
}

test_false_value := false

helper_not_a_test := true

todo_test_later if false
