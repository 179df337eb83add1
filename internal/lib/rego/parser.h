// Moved to syntax/parser.h; this forwarder goes once nothing includes it.
#pragma once

#include "internal/lib/rego/syntax/parser.h"
