#include "internal/lib/metrics/endpoint.h"

#include <httplib.h>

#include <thread>

namespace tester::metrics {

struct Endpoint::Server {
  httplib::Server http;
  std::thread serving;
};

errors::Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address,
                                                          const Registry& registry) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {nullptr, errors::New("METRICS_ADDRESS: want host:port, got \"" + address + "\"")};
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    return {nullptr, errors::New("METRICS_ADDRESS: want host:port, got \"" + address + "\"")};
  }
  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  endpoint->server_ = std::make_unique<Server>();
  httplib::Server& http = endpoint->server_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kScrapers); };
  // A scraper sends its request at once; one that does not is let go after 2 s. Each
  // connection serves one request, so that no thread waits on an idle kept-alive one.
  http.set_read_timeout(2, 0);
  http.set_write_timeout(5, 0);
  http.set_idle_interval(0, 100'000);
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(4096);
  http.set_tcp_nodelay(true);
  http.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  const int bound =
      port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    return {nullptr, errors::New("METRICS_ADDRESS: cannot listen on " + address)};
  }
  endpoint->addr_ =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  endpoint->server_->serving = std::thread([&http] { http.listen_after_bind(); });
  return {std::move(endpoint), nullptr};
}

Endpoint::~Endpoint() {
  if (!server_) return;
  server_->http.stop();
  if (server_->serving.joinable()) server_->serving.join();
}

}  // namespace tester::metrics
