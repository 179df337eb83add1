// HealthService: the standard gRPC health service (grpc.health.v1.Health). Check runs on
// the sync API, on the same server threads as the problem service; Watch runs on the
// callback API, so that an open watch holds no thread however long the caller keeps it.
//
// Check answers the status of a named service ("" is the server as a whole), or NOT_FOUND
// "service name unknown". Watch sends the status at once (SERVICE_UNKNOWN for a name never
// set) and then every change, until the caller leaves or the service shuts down.
//
// Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace tester::transport {

class HealthService final
    : public grpc::health::v1::Health::WithCallbackMethod_Watch<grpc::health::v1::Health::Service> {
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
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;
  class Watcher;

 private:
  friend class Watcher;
  // SERVICE_UNKNOWN for a name never set. Holds mu_.
  ServingStatus statusOf(const std::string& service) const;
  // Tells every watcher its service's status; releases lock before gRPC is called.
  void notifyWatchers(std::unique_lock<std::mutex>& lock);
  void removeWatcher(Watcher* w);

  mutable std::mutex mu_;
  std::map<std::string, ServingStatus> statuses_;
  std::set<Watcher*> watchers_;
  bool shutdown_ = false;
};

}  // namespace tester::transport
