#include "internal/transport/health.h"

namespace tester::transport {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One open watch: writes the latest status whenever it differs from the one last sent,
// one write at a time, and finishes when the caller leaves or the service shuts down.
//
// No gRPC operation is started under a lock (gRPC may run a reaction inline). A watcher
// cannot be done while it owes an operation: the step that decides on a write or the
// finish marks it under the lock, and only the owner of that step starts it.
class HealthService::Watcher final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  enum class Step { kNone, kWrite, kFinish };

  Watcher(HealthService& service, std::string name) : service_(service), name_(std::move(name)) {}

  // Called by the service under its lock; the caller then runs the step it gives.
  Step Update(ServingStatus status, bool ending) {
    std::lock_guard lock(mu_);
    wanted_ = status;
    ending_ = ending;
    return next();
  }
  void Run(Step step) {
    if (step == Step::kWrite) StartWrite(&response_);
    if (step == Step::kFinish) Finish(final_);  // may delete this
  }
  const std::string& name() const { return name_; }

  void OnWriteDone(bool ok) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) cancelled_ = true;
      step = next();
    }
    Run(step);
  }
  void OnCancel() override {
    Step step;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      step = next();
    }
    Run(step);
  }
  void OnDone() override {
    service_.removeWatcher(this);
    delete this;
  }

 private:
  // Holds mu_.
  Step next() {
    if (writing_ || finished_) return Step::kNone;
    if (cancelled_) return finish({grpc::StatusCode::CANCELLED, "watch ended"});
    if (!sent_ || wanted_ != last_) {
      response_.set_status(wanted_);
      last_ = wanted_;
      sent_ = true;
      writing_ = true;
      return Step::kWrite;
    }
    if (ending_) return finish({grpc::StatusCode::UNAVAILABLE, "server shutting down"});
    return Step::kNone;
  }
  Step finish(grpc::Status status) {
    finished_ = true;
    final_ = std::move(status);
    return Step::kFinish;
  }

  HealthService& service_;
  const std::string name_;
  std::mutex mu_;
  HealthCheckResponse response_;
  grpc::Status final_;
  ServingStatus wanted_ = HealthCheckResponse::UNKNOWN, last_ = HealthCheckResponse::UNKNOWN;
  bool sent_ = false, writing_ = false, ending_ = false, cancelled_ = false, finished_ = false;
};

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& service, bool serving) {
  std::unique_lock lock(mu_);
  if (shutdown_) return;
  const ServingStatus status =
      serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  const auto [it, added] = statuses_.try_emplace(service, status);
  // The status is set again every second while nothing changes: then every watcher has
  // it already, and there is no one to tell.
  if (!added && it->second == status) return;
  it->second = status;
  notifyWatchers(lock);
}

void HealthService::Shutdown() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  notifyWatchers(lock);
}

void HealthService::notifyWatchers(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<Watcher*, Watcher::Step>> steps;
  for (Watcher* w : watchers_) {
    const Watcher::Step step = w->Update(statusOf(w->name()), shutdown_);
    if (step != Watcher::Step::kNone) steps.emplace_back(w, step);
  }
  lock.unlock();
  for (auto [w, step] : steps) w->Run(step);
}

void HealthService::removeWatcher(Watcher* w) {
  std::lock_guard lock(mu_);
  watchers_.erase(w);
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

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const HealthCheckRequest* request) {
  auto* watcher = new Watcher(*this, request->service());
  Watcher::Step step;
  {
    std::lock_guard lock(mu_);
    watchers_.insert(watcher);
    step = watcher->Update(statusOf(watcher->name()), shutdown_);
  }
  watcher->Run(step);  // gRPC holds operations started before the reactor is returned
  return watcher;
}

}  // namespace tester::transport
