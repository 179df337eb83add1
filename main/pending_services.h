// Stand-ins for the problem and user services until storage and the services are wired
// in. The server answers every method with its base answer, so these are never reached
// by a call; if one is, it fails rather than pretends.
#pragma once

#include "internal/transport/problem_service.h"
#include "internal/transport/user_service.h"

namespace tester::mainpkg {

inline errors::Err NotWiredYet() {
  return errors::ServiceError(nullptr, errors::ErrUnimplemented, "not available");
}

class PendingProblemService final : public transport::ProblemService {
 public:
  errors::Err CanCreateProblem(const Context&) override { return NotWiredYet(); }
  errors::Result<std::int32_t> CreateProblem(const Context&, const models::Problem&) override {
    return {0, NotWiredYet()};
  }
  errors::Err DeleteProblem(const Context&, std::int32_t) override { return NotWiredYet(); }
  errors::Result<models::Problem> ReadProblemById(const Context&, std::int32_t) override {
    return {{}, NotWiredYet()};
  }
  errors::Err UpdateProblem(const Context&, const models::Problem&) override {
    return NotWiredYet();
  }
};

class PendingUserService final : public transport::UserService {
 public:
  errors::Err CreateUser(const Context&, const models::User&) override { return NotWiredYet(); }
  errors::Result<models::User> ReadUserById(const Context&, std::int32_t) override {
    return {{}, NotWiredYet()};
  }
};

}  // namespace tester::mainpkg
