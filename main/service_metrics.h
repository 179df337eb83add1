// The service's metrics, when METRICS_ADDRESS asks for them: the registry, the calls'
// metrics (transport/call_metrics.h) and what the process reads at each scrape (the pool,
// health, the process itself, the build), and wrappers that count and time the session
// lookups, the conversions and the policy's decisions. All of it lives as long as the
// process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/lib/metrics/metrics.h"
#include "internal/services/pandoc_client.h"
#include "internal/services/permission_service.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/revisions.h"
#include "internal/transport/call_metrics.h"
#include "internal/transport/server.h"
#include "internal/transport/session_client.h"

namespace tester::servicemetrics {

class ServiceMetrics {
  // First: every member below is made in it.
  metrics::Registry registry_;

 public:
  ServiceMetrics();

  metrics::Registry& registry() { return registry_; }
  const transport::CallMetrics& calls() const { return calls_; }

  // What is read at each scrape: the pool's connections and counts, health, the process.
  void Watch(const storage::pg::Pool& pool, const transport::TesterServer& server,
             const std::string& allocator);
  // The files of revisions: reads from the database, and the replica's cache when it has one.
  void WatchFiles(const storage::RevisionStorage& revisions, const storage::FileCache* cache);
  // Whether a writable primary answered the last health check.
  void SetPrimaryUp(bool up) { primaryUp_.Set(up ? 1 : 0); }

  metrics::Family<metrics::Counter>& sessionLookups;  // by code
  metrics::Histogram& sessionLookupSeconds;
  metrics::Family<metrics::Counter>& conversions;  // by outcome
  metrics::Histogram& conversionSeconds;
  metrics::Family<metrics::Counter>& policyDecisions;  // by outcome
  metrics::Histogram& policyDecisionSeconds;

 private:
  transport::CallMetrics calls_;
  metrics::Gauge& primaryUp_;
};

// Counts and times each lookup by the code it ended with ("OK", "NotFound", ...).
class MeteredSessionClient final : public transport::SessionClient {
 public:
  MeteredSessionClient(transport::SessionClient& inner, ServiceMetrics& metrics)
      : inner_(inner), metrics_(metrics) {}
  ReadResult Read(const Context& ctx, const session::v1::ReadSessionRequest& request) override;
  void ReadAsync(const Context& ctx, const session::v1::ReadSessionRequest& request,
                 ReadDone done) override;

 private:
  void count(const ReadResult& result, std::chrono::steady_clock::time_point start);
  transport::SessionClient& inner_;
  ServiceMetrics& metrics_;
};

// Counts and times each conversion: "ok" or "error".
class MeteredPandocClient final : public services::PandocClient {
 public:
  MeteredPandocClient(services::PandocClient& inner, ServiceMetrics& metrics)
      : inner_(inner), metrics_(metrics) {}
  errors::Result<std::string> ConvertLatexToHtml5(const Context& ctx,
                                                  std::string_view text) override;

 private:
  services::PandocClient& inner_;
  ServiceMetrics& metrics_;
};

// Counts and times each decision: "allowed" or "denied".
class MeteredPermissionService final : public services::IPermissionService {
 public:
  MeteredPermissionService(services::IPermissionService& inner, ServiceMetrics& metrics)
      : inner_(inner), metrics_(metrics) {}
  bool Allowed(const Context& ctx, const models::User& user, std::string_view action) override;

 private:
  services::IPermissionService& inner_;
  ServiceMetrics& metrics_;
};

}  // namespace tester::servicemetrics
