// The HTTP endpoint that Prometheus scrapes: GET /metrics answers the registry's exposition
// (text format 0.0.4); anything else is 404. A scraper cannot hold the service's threads
// or memory: at most kScrapers requests are served at once (one more waits in the accept
// queue), each connection has a 2 s read and a 5 s write timeout and serves one request,
// and requests carry no body.
#pragma once

#include <memory>
#include <string>

#include "internal/lib/errors/errors.h"
#include "internal/lib/metrics/metrics.h"

namespace tester::metrics {

class Endpoint {
 public:
  static constexpr int kScrapers = 2;

  // Listens on address ("host:port", an empty host for every address) and serves on a
  // thread of its own until destroyed. Errors: the address cannot be read or bound.
  static errors::Result<std::unique_ptr<Endpoint>> Start(const std::string& address,
                                                         const Registry& registry);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // "host:port" it listens on, with the port it bound.
  const std::string& Addr() const { return addr_; }

 private:
  Endpoint() = default;
  struct Server;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

}  // namespace tester::metrics
