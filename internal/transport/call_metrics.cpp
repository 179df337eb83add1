#include "internal/transport/call_metrics.h"

#include <chrono>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/forwarding_stream.h"
#include "proto/problem/v1/problem.pb.h"

namespace tester::transport {
namespace {

using Clock = std::chrono::steady_clock;

struct MethodInfo {
  const char* name;
  const char* type;
};
constexpr MethodInfo kMethods[] = {
    {"CreateProblem", "client_stream"},
    {"ReadProblem", "unary"},
    {"DeleteProblem", "unary"},
    {"UpdateProblem", "unary"},
    {"ListProblems", "unary"},
    {"ReadProblemTests", "server_stream"},
    {"ReadProblemStatement", "server_stream"},
    {"ImportPackage", "client_stream"},
    {"ListRevisions", "unary"},
    {"ReadRevision", "unary"},
    {"ActivateRevision", "unary"},
    {"DeleteRevision", "unary"},
    {"ReadFile", "server_stream"},
    {"ExportPackage", "server_stream"},
};
constexpr char kService[] = "problem.v1.ProblemService";

void Handled(const CallMetrics::Method& m, const errors::Err& err, Clock::time_point start) {
  const auto code = static_cast<std::size_t>(rpc::ToStatus(err).error_code());
  if (code < m.handled.size()) m.handled[code]->Add();
  m.handling->Observe(metrics::SecondsSince(start));
}

// Counts the messages of a stream, and the bytes of test data in them.
class CountingStream final : public ForwardingStream {
 public:
  CountingStream(rpc::ServerStream& inner, const CallMetrics& metrics,
                 const CallMetrics::Method& method)
      : ForwardingStream(inner), metrics_(metrics), method_(method) {}
  errors::Err RecvMsg(rpc::Message& msg) override {
    errors::Err err = inner().RecvMsg(msg);
    if (!err) {
      method_.received->Add();
      if (const auto* r = dynamic_cast<const problem::v1::CreateProblemRequest*>(&msg);
          r != nullptr && r->has_test()) {
        metrics_.testBytesReceived.Add(r->test().chunk().size());
      }
    }
    return err;
  }
  errors::Err SendMsg(const rpc::Message& msg) override {
    errors::Err err = inner().SendMsg(msg);
    if (!err) {
      method_.sent->Add();
      if (const auto* r = dynamic_cast<const problem::v1::ReadProblemTestsResponse*>(&msg)) {
        metrics_.testBytesSent.Add(r->chunk().size());
      }
    }
    return err;
  }

 private:
  const CallMetrics& metrics_;
  const CallMetrics::Method& method_;
};

}  // namespace

CallMetrics::CallMetrics(metrics::Registry& registry)
    : testBytesReceived(registry
                            .AddCounter("tester_test_data_received_bytes_total",
                                        "Bytes of test data received by creations.")
                            .With({})),
      testBytesSent(registry
                        .AddCounter("tester_test_data_sent_bytes_total",
                                    "Bytes of test data sent by downloads.")
                        .With({})),
      refused_(registry.AddCounter("tester_calls_refused_total",
                                   "Calls refused by a limit before they ran, by the limit: "
                                   "threads, streams, connections, resets.",
                                   {"reason"})) {
  const std::vector<std::string> labels = {"grpc_type", "grpc_service", "grpc_method"};
  auto& started = registry.AddCounter("grpc_server_started_total",
                                      "Total number of RPCs started on the server.", labels);
  auto& handled = registry.AddCounter(
      "grpc_server_handled_total",
      "Total number of RPCs completed on the server, regardless of success or failure.",
      {"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
  auto& received =
      registry.AddCounter("grpc_server_msg_received_total",
                          "Total number of RPC stream messages received on the server.", labels);
  auto& sent =
      registry.AddCounter("grpc_server_msg_sent_total",
                          "Total number of gRPC stream messages sent by the server.", labels);
  auto& handling = registry.AddHistogram(
      "grpc_server_handling_seconds",
      "Histogram of response latency (seconds) of gRPC that had been application-level "
      "handled by the server.",
      labels, metrics::kSecondsBuckets);
  for (const MethodInfo& info : kMethods) {
    const std::vector<std::string> values = {info.type, kService, info.name};
    Method m;
    m.started = &started.With(values);
    m.received = &received.With(values);
    m.sent = &sent.With(values);
    m.handling = &handling.With(values);
    for (std::size_t code = 0; code < m.handled.size(); ++code) {
      m.handled[code] =
          &handled.With({info.type, kService, info.name,
                         std::string(rpc::CodeName(static_cast<grpc::StatusCode>(code)))});
    }
    methods_.emplace("/" + std::string(kService) + "/" + info.name, m);
  }
  for (const char* reason : {"threads", "streams", "connections", "resets"}) {
    refused_.With({reason});
  }
}

const CallMetrics::Method* CallMetrics::Find(std::string_view fullMethod) const {
  auto it = methods_.find(fullMethod);
  return it == methods_.end() ? nullptr : &it->second;
}

void CallMetrics::Refused(std::string_view reason) const {
  refused_.With({std::string(reason)}).Add();
}

rpc::UnaryServerInterceptor CallMetricsUnaryInterceptor(const CallMetrics& metrics) {
  return [&metrics](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
                    const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) {
    const CallMetrics::Method* m = metrics.Find(info.fullMethod);
    if (m == nullptr) return handler(ctx, req, resp);
    const auto start = Clock::now();
    m->started->Add();
    m->received->Add();
    errors::Err err = handler(ctx, req, resp);
    if (!err) m->sent->Add();
    Handled(*m, err, start);
    return err;
  };
}

rpc::StreamServerInterceptor CallMetricsStreamInterceptor(const CallMetrics& metrics) {
  return [&metrics](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                    const rpc::StreamHandler& handler) {
    const CallMetrics::Method* m = metrics.Find(info.fullMethod);
    if (m == nullptr) return handler(server, stream);
    const auto start = Clock::now();
    m->started->Add();
    CountingStream counting(stream, metrics, *m);
    errors::Err err = handler(server, counting);
    Handled(*m, err, start);
    return err;
  };
}

}  // namespace tester::transport
