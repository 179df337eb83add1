// Calls of the standard gRPC health and reflection services, for tests.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <string>
#include <vector>

#include "wire/grpc_std.pb.h"

namespace tester::testsupport {

// grpc.health.v1.Health/Check for service; the status or the call's failure.
inline grpc::Status HealthCheck(grpc::Channel& channel, const std::string& service,
                                tests::wire::HealthCheckResponse* response) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  tests::wire::HealthCheckRequest request;
  request.set_service(service);
  const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check",
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall(&channel, method, &ctx, request, response);
}

// The services that server reflection lists.
inline std::vector<std::string> ReflectedServices(grpc::Channel& channel) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::internal::RpcMethod method(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
      grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<tests::wire::ServerReflectionRequest,
                                           tests::wire::ServerReflectionResponse>>
      stream(grpc::internal::ClientReaderWriterFactory<
             tests::wire::ServerReflectionRequest,
             tests::wire::ServerReflectionResponse>::Create(&channel, method, &ctx));
  tests::wire::ServerReflectionRequest request;
  request.set_list_services("");
  std::vector<std::string> names;
  tests::wire::ServerReflectionResponse response;
  if (stream->Write(request) && stream->Read(&response)) {
    for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  }
  stream->WritesDone();
  (void)stream->Finish();
  return names;
}

}  // namespace tester::testsupport
