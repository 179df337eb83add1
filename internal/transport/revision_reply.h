// Revisions on the wire: the protocol's messages of the models.
#pragma once

#include "internal/models/revision.h"
#include "proto/problem/v1/problem.pb.h"

namespace tester::transport {

// The summary alone (ListRevisions), or everything (ReadRevision).
problem::v1::Revision RevisionSummaryReply(const models::RevisionSummary& summary);
problem::v1::Revision RevisionReply(const models::Revision& revision);

}  // namespace tester::transport
