#include "internal/transport/call_log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/forwarding_stream.h"

namespace tester::transport {
namespace {

constexpr std::string_view kCallNoteKey = "transport.callNote";
constexpr std::string_view kCallStartKey = "transport.callStart";
using Clock = std::chrono::steady_clock;

// What the log entry learns while the call runs. Written and read on the call's own task.
struct CallNote {
  models::UserRef caller;
};
using CallNoteRef = std::shared_ptr<CallNote>;

Context withNote(const Context& ctx, const CallNoteRef& note) {
  return ctx.WithValue(std::string(kCallNoteKey), note);
}

// The error of a failed call as its caller got it, for the log: a conversion's answer is cut
// after its status, as pandoc's message may quote the statement.
std::string loggableError(const std::string& message) {
  constexpr std::string_view kPandoc = "pandoc server answered ";
  const std::size_t at = message.find(kPandoc);
  if (at == std::string::npos) return message;
  const std::size_t colon = message.find(": ", at + kPandoc.size());
  return colon == std::string::npos ? message : message.substr(0, colon);
}

void writeEntry(const logging::Logger& log, std::string_view method, const errors::Err& err,
                std::chrono::steady_clock::time_point start, const CallNote& note) {
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3fms", took.count());
  std::string user = "anonymous";
  if (note.caller && note.caller->UserId) user = std::to_string(*note.caller->UserId);
  const grpc::Status status = rpc::ToStatus(err);
  if (status.ok()) {
    log.Debug("call", logging::String("method", std::string(method)),
              logging::String("code", std::string(rpc::CodeName(status.error_code()))),
              logging::String("duration", duration), logging::String("user_id", user));
    return;
  }
  log.Debug("call", logging::String("method", std::string(method)),
            logging::String("code", std::string(rpc::CodeName(status.error_code()))),
            logging::String("duration", duration), logging::String("user_id", user),
            logging::String("error", loggableError(status.error_message())));
}

}  // namespace

rpc::UnaryServerInterceptor CallLogUnaryInterceptor(const logging::Logger& log) {
  return [&log](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
                const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) {
    const std::any* marked = ctx.Value(kCallStartKey);
    const auto start = marked ? std::any_cast<Clock::time_point>(*marked) : Clock::now();
    const auto note = std::make_shared<CallNote>();
    errors::Err err = handler(withNote(ctx, note), req, resp);
    writeEntry(log, info.fullMethod, err, start, *note);
    return err;
  };
}

rpc::StreamServerInterceptor CallLogStreamInterceptor(const logging::Logger& log) {
  return [&log](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                const rpc::StreamHandler& handler) {
    const auto start = std::chrono::steady_clock::now();
    const auto note = std::make_shared<CallNote>();
    // The inner interceptors get the same stream with the note in its context.
    ContextStream noted(stream, withNote(stream.Context(), note));
    errors::Err err = handler(server, noted);
    writeEntry(log, info.fullMethod, err, start, *note);
    return err;
  };
}

Context MarkCallStart(const Context& ctx) {
  return ctx.WithValue(std::string(kCallStartKey), Clock::now());
}

void NoteCaller(const Context& ctx, const models::UserRef& user) {
  const std::any* value = ctx.Value(kCallNoteKey);
  if (value == nullptr) return;
  if (const CallNoteRef* note = std::any_cast<CallNoteRef>(value)) (*note)->caller = user;
}

}  // namespace tester::transport
