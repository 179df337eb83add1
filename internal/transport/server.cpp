#include "internal/transport/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/transport/call_log.h"

namespace tester::transport {

TesterServer::TesterServer(ProblemService& problemService, SessionClient& sessionClient,
                           UserService& userService, const logging::Logger* callLog)
    : problemService_(problemService), sessionClient_(sessionClient), userService_(userService) {
  // Beside the problem service: the standard health service and server reflection, so that
  // load balancers and generic gRPC tools work. They do not pass through our interceptors.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.RegisterService(&health_);
  // Without bandwidth-delay probing the HTTP/2 receive window stays at its initial size, so
  // an upload's memory does not grow with its size; every limit callers meet is unchanged.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  std::vector<rpc::UnaryServerInterceptor> unary;
  std::vector<rpc::StreamServerInterceptor> stream;
  if (callLog != nullptr && callLog->Enabled(logging::Level::Debug)) {
    unary.push_back(CallLogUnaryInterceptor(*callLog));
    stream.push_back(CallLogStreamInterceptor(*callLog));
  }
  unary.insert(unary.end(), {ErrUnwrappingUnaryInterceptor(), AuthUnaryInterceptor()});
  stream.insert(stream.end(), {ErrUnwrappingStreamInterceptor(), AuthStreamInterceptor()});
  service_ = problem::v1::RegisterProblemServiceServer(builder, *this,
                                                       rpc::ChainUnaryInterceptors(unary),
                                                       rpc::ChainStreamInterceptors(stream));
  grpcServer_ = builder.BuildAndStart();
}

TesterServer::~TesterServer() {
  health_.Shutdown();
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

errors::Err TesterServer::Start(Listener& listener) {
  if (!grpcServer_) return errors::New("grpc server could not be started");
  serving_ = &listener;
  SetServing(servingStatus_.load());
  using std::chrono::milliseconds;
  milliseconds delay{0};
  for (;;) {
    auto [fd, err] = listener.Accept();
    if (err) {
      if (stopping_) break;
      const auto* net = errors::Find<NetError>(err);
      if (net == nullptr || !net->Temporary()) {
        serving_ = nullptr;
        return err;
      }
      delay = delay == milliseconds(0) ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = milliseconds(0);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener.Fd();
    params.fd = fd;
    acceptor_->HandleNewConnection(&params);  // takes ownership of fd
  }
  serving_ = nullptr;
  return nullptr;
}

void TesterServer::Stop() {
  stopping_ = true;
  if (Listener* listener = serving_.load()) listener->Shutdown();
  health_.Shutdown();  // ends the health watches, which would hold the shutdown back
  if (grpcServer_) grpcServer_->Shutdown();
}

void TesterServer::SetServing(bool serving) {
  servingStatus_ = serving;
  health_.SetServingStatus("", serving);
  health_.SetServingStatus(std::string(problem::v1::kServiceName), serving);
}

std::unique_ptr<TesterServer> NewTesterServer(ProblemService& problemService,
                                              SessionClient& sessionClient,
                                              UserService& userService,
                                              const logging::Logger* callLog) {
  return std::make_unique<TesterServer>(problemService, sessionClient, userService, callLog);
}

}  // namespace tester::transport
