#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/lib/rpc/interceptor.h"
#include "internal/lib/rpc/status_error.h"

namespace tester::rpc {
namespace {

TEST(InterceptorChainTest, RunsOutermostFirstAndPassesContextInward) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) -> UnaryServerInterceptor {
    return [&trace, name](const Context& ctx, const Message& req, Message& resp,
                          const UnaryServerInfo&, const UnaryHandler& next) {
      trace.push_back(name + ">");
      errors::Err err = next(ctx.WithValue(name, true), req, resp);
      trace.push_back("<" + name);
      return err;
    };
  };
  const UnaryServerInterceptor chain = ChainUnaryInterceptors({tag("outer"), tag("inner")});
  google::protobuf::Empty req, resp;
  const errors::Err handlerErr = errors::New("from handler");
  const errors::Err err = chain(Context(), req, resp, UnaryServerInfo{nullptr, "/m"},
                                [&](const Context& ctx, const Message&, Message&) {
                                  trace.push_back("handler");
                                  EXPECT_NE(ctx.Value("outer"), nullptr);
                                  EXPECT_NE(ctx.Value("inner"), nullptr);
                                  return handlerErr;
                                });
  EXPECT_EQ(err, handlerErr);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
}

TEST(StatusErrorTest, StatusesRoundTripAndOtherErrorsAreUnknown) {
  const grpc::Status denied = ToStatus(NewStatusError(grpc::StatusCode::PERMISSION_DENIED, "no"));
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "no");
  EXPECT_EQ(FromStatus(denied).Text(), "rpc error: code = PermissionDenied desc = no");
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
  EXPECT_TRUE(ToStatus(nullptr).ok());
  const grpc::Status plain = ToStatus(errors::New("EOF"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "EOF");
}

}  // namespace
}  // namespace tester::rpc
