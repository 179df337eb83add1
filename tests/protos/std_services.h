// Calls of the standard gRPC health and reflection services, for tests.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <string>
#include <vector>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "wire/grpc_std.pb.h"

namespace tester::testsupport {

// grpc.health.v1.Health/Check for service; the status or the call's failure.
inline grpc::Status HealthCheck(std::shared_ptr<grpc::Channel> channel, const std::string& service,
                                grpc::health::v1::HealthCheckResponse* response) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  return grpc::health::v1::Health::NewStub(std::move(channel))->Check(&ctx, request, response);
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
