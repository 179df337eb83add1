// session-dev-server: a stand-in for the platform's session service, for local runs and
// tests. `Read` answers the user id of a known token and NOT_FOUND otherwise; the other
// methods answer UNIMPLEMENTED. Tokens come from a file of "token user_id" lines
// ('#' starts a comment line).
//
//   session-dev-server --tokens FILE [--listen HOST:PORT]
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "proto/session/v1/session.grpc.pb.h"

namespace {

using Tokens = std::unordered_map<std::string, int>;

class DevSessionService final : public session::v1::SessionService::Service {
 public:
  explicit DevSessionService(Tokens tokens) : tokens_(std::move(tokens)) {}

  grpc::Status Read(grpc::ServerContext*, const session::v1::ReadSessionRequest* request,
                    session::v1::ReadSessionResponse* response) override {
    const auto it = tokens_.find(request->token());
    if (it == tokens_.end()) return {grpc::StatusCode::NOT_FOUND, "session not found"};
    response->set_user_id(it->second);
    return grpc::Status::OK;
  }

 private:
  const Tokens tokens_;  // never changes after start, so reads need no lock
};

bool LoadTokens(const std::string& path, Tokens& tokens, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string token;
    long long id = 0;
    if (!(fields >> token) || token.starts_with("#")) continue;
    if (!(fields >> id) || id < INT32_MIN || id > INT32_MAX) {
      error = path + ":" + std::to_string(number) + ": want \"token user_id\"";
      return false;
    }
    tokens[token] = static_cast<int>(id);
  }
  return true;
}

void Usage() {
  std::cerr << "usage: session-dev-server --tokens FILE [--listen HOST:PORT]\n"
               "  --tokens FILE       lines of \"token user_id\"\n"
               "  --listen HOST:PORT  address to serve on (default 127.0.0.1:50053)\n";
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string listen = "127.0.0.1:50053", tokensPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    }
    if ((arg == "--listen" || arg == "--tokens") && i + 1 < argc) {
      (arg == "--listen" ? listen : tokensPath) = argv[++i];
      continue;
    }
    Usage();
    return 2;
  }
  if (tokensPath.empty()) {
    Usage();
    return 2;
  }
  Tokens tokens;
  std::string error;
  if (!LoadTokens(tokensPath, tokens, error)) {
    std::cerr << "session-dev-server: " << error << "\n";
    return 2;
  }

  DevSessionService service(std::move(tokens));
  grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default, so a second server would share a port that is
  // already served; refuse it instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "session-dev-server: cannot listen on " << listen << "\n";
    return 1;
  }
  std::cout << "session-dev-server: listening on " << listen.substr(0, listen.rfind(':')) << ":"
            << port << std::endl;
  server->Wait();
  return 0;
}
