// The calls' metrics, named as the gRPC ecosystem's Prometheus middleware names them, so that
// its dashboards and alerts work: grpc_server_started_total, grpc_server_handled_total (by
// code), grpc_server_msg_received_total, grpc_server_msg_sent_total and the histogram
// grpc_server_handling_seconds, each by grpc_type, grpc_service and grpc_method; beside them
// the calls the limits refused, by reason, and the bytes of test data received and sent.
//
// Every series of the problem service's methods is made up front: a call finds its own in a
// table that does not change, and counting takes no lock.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "internal/lib/metrics/metrics.h"
#include "internal/lib/rpc/interceptor.h"

namespace tester::transport {

class CallMetrics {
 public:
  explicit CallMetrics(metrics::Registry& registry);

  struct Method {
    metrics::Counter* started = nullptr;
    metrics::Counter* received = nullptr;
    metrics::Counter* sent = nullptr;
    metrics::Histogram* handling = nullptr;
    std::array<metrics::Counter*, 17> handled{};  // by status code
  };
  // The series of a method ("/problem.v1.ProblemService/ReadProblem"); nullptr for another.
  const Method* Find(std::string_view fullMethod) const;

  // A call refused by a limit before it ran: "threads", "streams", "connections", "resets".
  void Refused(std::string_view reason) const;

  metrics::Counter& testBytesReceived;
  metrics::Counter& testBytesSent;

 private:
  metrics::Family<metrics::Counter>& refused_;
  std::map<std::string, Method, std::less<>> methods_;
};

// Count the calls they see; the outermost of each chain.
rpc::UnaryServerInterceptor CallMetricsUnaryInterceptor(const CallMetrics& metrics);
rpc::StreamServerInterceptor CallMetricsStreamInterceptor(const CallMetrics& metrics);

}  // namespace tester::transport
