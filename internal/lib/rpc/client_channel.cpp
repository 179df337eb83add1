#include "internal/lib/rpc/client_channel.h"

namespace tester::rpc {

errors::Result<std::string> LbServiceConfig(const std::string& policy) {
  if (policy.empty() || policy == "pick_first") return {"", nullptr};
  if (policy == "round_robin") {
    // gRPC's client checks health only when the service config names the service; the
    // check needs nothing else on the client (health checking is not inhibited by default).
    return {R"({"loadBalancingConfig":[{"round_robin":{}}],)"
            R"("healthCheckConfig":{"serviceName":"problem.v1.ProblemService"}})",
            nullptr};
  }
  return {"", errors::New("unknown load-balancing policy \"" + policy + "\" (one of " +
                          kLbPolicies + ")")};
}

errors::Result<std::shared_ptr<grpc::Channel>> NewClientChannel(const std::string& target,
                                                                const std::string& policy,
                                                                grpc::ChannelArguments args) {
  auto [config, err] = LbServiceConfig(policy);
  if (err) return {nullptr, err};
  if (!config.empty()) args.SetServiceConfigJSON(config);
  return {grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args), nullptr};
}

}  // namespace tester::rpc
