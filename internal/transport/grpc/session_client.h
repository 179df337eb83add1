// Client of session.v1.SessionService over one gRPC channel or several.
//
// One HTTP/2 connection carries every call of a channel through one lock of gRPC's (its
// transport's combiner): under concurrent calls the lookups queue there, with half the
// machine idle. Over several channels, each with a connection of its own, the calls are
// spread round robin.
//
// Thread-safe: the stubs hold only their channels, which carry concurrent calls.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/transport/session_client.h"
#include "proto/session/v1/session.grpc.pb.h"

namespace session::v1 {

// Every operation makes one unary call under ctx (its deadline and cancellation, and
// those of the incoming call it belongs to) and gives the response or the call's error
// (a status error). No retries.
class SessionServiceClient final : public tester::transport::SessionClient {
 public:
  // channels: at least one.
  explicit SessionServiceClient(const std::vector<std::shared_ptr<grpc::Channel>>& channels);

  tester::errors::Result<CreateSessionResponse> Create(const tester::Context& ctx,
                                                       const CreateSessionRequest& request);
  tester::errors::Result<ReadSessionResponse> Read(const tester::Context& ctx,
                                                   const ReadSessionRequest& request) override;
  // Read over gRPC's callback API: no thread waits for the answer; done runs on one of
  // gRPC's callback threads.
  void ReadAsync(const tester::Context& ctx, const ReadSessionRequest& request,
                 ReadDone done) override;
  tester::errors::Result<google::protobuf::Empty> Update(const tester::Context& ctx,
                                                         const UpdateSessionRequest& request);
  tester::errors::Result<google::protobuf::Empty> Delete(const tester::Context& ctx,
                                                         const DeleteSessionRequest& request);

 private:
  SessionService::Stub& stub();

  std::vector<std::unique_ptr<SessionService::Stub>> stubs_;
  std::atomic<std::size_t> next_{0};
};

// count channels (at least one) to target, plain text, each with a connection of its own;
// one is the channel grpc::CreateChannel makes.
std::vector<std::shared_ptr<grpc::Channel>> NewSessionChannels(const std::string& target, int count);

}  // namespace session::v1
