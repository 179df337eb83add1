// Client channels for the tools that call the service: any gRPC target ("host:port",
// "ipv4:127.0.0.1:50051,127.0.0.1:50052", "dns:///name:port", ...) and a load-balancing
// policy.
//
// With "round_robin" the channel keeps a connection to every address the target resolves
// to and spreads calls over them, and it health-checks each through the standard health
// service (grpc.health.v1.Health/Watch for problem.v1.ProblemService): an address that is
// down or reports NOT_SERVING gets no calls until it reports SERVING again. With "" or
// "pick_first" (gRPC's default) the channel uses one address at a time and checks nothing.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "internal/lib/errors/errors.h"

namespace tester::rpc {

// The policies a tool's --lb flag takes.
inline constexpr char kLbPolicies[] = "pick_first, round_robin";

// The service config for policy: "" for gRPC's default; an error naming the policies for
// any other name.
errors::Result<std::string> LbServiceConfig(const std::string& policy);

// An insecure channel to target with policy and the other arguments of args.
errors::Result<std::shared_ptr<grpc::Channel>> NewClientChannel(
    const std::string& target, const std::string& policy,
    grpc::ChannelArguments args = grpc::ChannelArguments());

}  // namespace tester::rpc
