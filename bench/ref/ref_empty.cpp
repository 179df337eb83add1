// bench-ref-empty: answers ReadProblem (and DeleteProblem) at once with a fixed reply, with
// no downstream work: the floor that gRPC itself sets for a unary call on this machine.
// ListProblems answers a page of copies of the same problem (page_size of them, 50 for 0,
// at most 1000) with ids after the page token, and the page's last id as the next token:
// the floor of a list page of that size.
//
//   bench-ref-empty [--listen HOST:PORT]
#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "bench/common/bench_common.h"
#include "bench/ref/ref_server.h"
#include "proto/problem/v1/problem.grpc.pb.h"

namespace {

class EmptyService final : public problem::v1::ProblemService::Service {
 public:
  EmptyService() {
    auto* p = reply_.mutable_problem();
    p->set_name("A plus B");
    p->set_description("Given $a$ and $b$, print $a+b$.");
    p->set_time_limit(1000);
    p->set_memory_limit(256);
    p->mutable_created_at()->set_seconds(1'700'000'000);
    p->mutable_updated_at()->set_seconds(1'700'000'000);
  }

  grpc::Status ReadProblem(grpc::ServerContext*, const problem::v1::ReadProblemRequest* request,
                           problem::v1::ReadProblemResponse* response) override {
    *response = reply_;
    response->mutable_problem()->set_id(request->id());
    return grpc::Status::OK;
  }

  grpc::Status DeleteProblem(grpc::ServerContext*, const problem::v1::DeleteProblemRequest*,
                             google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }

  grpc::Status ListProblems(grpc::ServerContext*, const problem::v1::ListProblemsRequest* request,
                            problem::v1::ListProblemsResponse* response) override {
    const auto after = tester::bench::ParseInt(request->page_token());
    if (!request->page_token().empty() && !after) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "bad page token"};
    }
    const int size = request->page_size() == 0 ? 50 : std::min(request->page_size(), 1000);
    if (size < 0) return {grpc::StatusCode::INVALID_ARGUMENT, "negative page size"};
    const std::int64_t first = after.value_or(0) + 1;
    for (int i = 0; i < size; ++i) {
      auto* problem = response->add_problems();
      *problem = reply_.problem();
      problem->set_id(static_cast<std::int32_t>(first + i));
    }
    response->set_next_page_token(std::to_string(first + size - 1));
    return grpc::Status::OK;
  }

 private:
  problem::v1::ReadProblemResponse reply_;
};

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tester::bench::BlockStopSignals();
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
      continue;
    }
    std::cerr << "usage: bench-ref-empty [--listen HOST:PORT]\n";
    return arg == "--help" ? 0 : 2;
  }
  EmptyService service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  return tester::bench::ServeUntilSignal(builder, listen);
}
