#include "internal/transport/health.h"

namespace tester::transport {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& service, bool serving) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    statuses_[service] = serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  }
  changed_.notify_all();
}

void HealthService::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  }
  changed_.notify_all();
}

HealthService::ServingStatus HealthService::statusOf(const std::string& service) const {
  const auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  std::lock_guard lock(mu_);
  const ServingStatus status = statusOf(request->service());
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
    return {grpc::StatusCode::NOT_FOUND, "service name unknown"};
  }
  response->set_status(status);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  std::unique_lock lock(mu_);
  bool sent = false;
  ServingStatus last = HealthCheckResponse::UNKNOWN;
  for (;;) {
    const ServingStatus status = statusOf(request->service());
    const bool ending = shutdown_;
    if (!sent || status != last) {
      lock.unlock();
      HealthCheckResponse response;
      response.set_status(status);
      if (!writer->Write(response)) return {grpc::StatusCode::CANCELLED, "watch ended"};
      lock.lock();
      sent = true;
      last = status;
    }
    if (ending) return {grpc::StatusCode::UNAVAILABLE, "server shutting down"};
    changed_.wait_for(lock, kWatchPoll);
    if (context->IsCancelled()) return {grpc::StatusCode::CANCELLED, "watch ended"};
  }
}

}  // namespace tester::transport
