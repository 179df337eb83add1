// ReflectionService: gRPC server reflection (grpc.reflection.v1alpha.ServerReflection), so
// that generic tools (grpcurl and the like) can list the services and fetch their
// descriptors. It runs on the callback API: an open reflection stream holds no thread, and
// each request is answered from the process's generated descriptor pool.
//
// Thread-safe: the list of services is fixed by the constructor.
#pragma once

#include <string>
#include <vector>

#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tester::transport {

class ReflectionService final
    : public grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  // services: the fully qualified names that list_services answers (this service's own
  // name is added).
  explicit ReflectionService(std::vector<std::string> services);

  grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                          grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // The answer to one request.
  grpc::reflection::v1alpha::ServerReflectionResponse Answer(
      const grpc::reflection::v1alpha::ServerReflectionRequest& request) const;

 private:
  std::vector<std::string> services_;
};

}  // namespace tester::transport
