// HealthService: the standard gRPC health service (grpc.health.v1.Health) on the sync API,
// so that it runs on the same server threads as the problem service. (gRPC's built-in one
// is a callback service; its mere presence costs every call of the server extra thread
// wake-ups.)
//
// Check answers the status of a named service ("" is the server as a whole), or NOT_FOUND
// "service name unknown". Watch sends the status at once (SERVICE_UNKNOWN for a name never
// set) and then every change, until the caller leaves or the service shuts down.
//
// Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace tester::transport {

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  // "" starts out SERVING, like gRPC's own.
  HealthService();

  void SetServingStatus(const std::string& service, bool serving);
  // Every service becomes NOT_SERVING for good; watchers get that status and their calls
  // end, so that a server shutdown does not wait for them.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;
  // How often a watcher looks whether its caller left.
  static constexpr std::chrono::milliseconds kWatchPoll{100};

  // SERVICE_UNKNOWN for a name never set. Holds mu_.
  ServingStatus statusOf(const std::string& service) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, ServingStatus> statuses_;
  bool shutdown_ = false;
};

}  // namespace tester::transport
