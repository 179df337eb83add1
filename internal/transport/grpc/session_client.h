// Client of session.v1.SessionService over a gRPC channel.
//
// Thread-safe: the stub holds only the channel, which carries concurrent calls.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <memory>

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
  explicit SessionServiceClient(std::shared_ptr<grpc::Channel> channel);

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
  std::unique_ptr<SessionService::Stub> stub_;
};

std::unique_ptr<SessionServiceClient> NewSessionServiceClient(std::shared_ptr<grpc::Channel> cc);

}  // namespace session::v1
