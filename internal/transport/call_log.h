// The call log: one debug entry per finished call of problem.v1.ProblemService, written by
// an interceptor outside all others.
//
//   "call"  method   the full method name ("/problem.v1.ProblemService/ReadProblem")
//           code     the status the caller gets ("OK", "NotFound", ...)
//           duration from the first interceptor (or the mark of MarkCallStart) to the
//                    status, in milliseconds ("1.234ms")
//           user_id  the caller's id, or "anonymous"
//
// The session token is never written. Authentication tells the entry who the caller is
// through `NoteCaller`; a call that never reaches it is logged as anonymous.
//
// Thread-safe: the interceptors hold only the logger, which must outlive them; each call's
// note belongs to its own call.
#pragma once

#include "internal/lib/context/context.h"
#include "internal/lib/logging/logging.h"
#include "internal/lib/rpc/interceptor.h"
#include "internal/models/call_user.h"

namespace tester::transport {

rpc::UnaryServerInterceptor CallLogUnaryInterceptor(const logging::Logger& log);
rpc::StreamServerInterceptor CallLogStreamInterceptor(const logging::Logger& log);

// Marks the call of ctx as begun now, for a call whose work starts before the interceptors
// run (a unary call's session lookup): its entry's duration is counted from the mark.
Context MarkCallStart(const Context& ctx);

// Records user as the caller of the call that ctx belongs to, for its log entry; does
// nothing when the call is not logged.
void NoteCaller(const Context& ctx, const models::UserRef& user);

}  // namespace tester::transport
