#include <gtest/gtest.h>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "proto/session/v1/session.pb.h"

namespace {

TEST(SessionProtoTest, UserIdTravelsUnderTagTwo) {
  session::v1::ReadSessionResponse response;
  response.set_user_id(7);
  // Tag 2, varint: (2 << 3) | 0 = 0x10.
  EXPECT_EQ(response.SerializeAsString(), std::string("\x10\x07", 2));

  session::v1::ReadSessionResponse fromFieldOne;
  ASSERT_TRUE(fromFieldOne.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(fromFieldOne.user_id(), 0);

  session::v1::ReadSessionResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.user_id(), 0);
}

TEST(ProblemProtoTest, WireNumbersAndTheOneof) {
  problem::v1::CreateProblemRequest neither;
  ASSERT_TRUE(neither.ParseFromString(""));
  EXPECT_EQ(neither.msg_case(), problem::v1::CreateProblemRequest::MSG_NOT_SET);

  problem::v1::CreateProblemRequest emptyChunk;
  emptyChunk.mutable_test();
  problem::v1::CreateProblemRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(emptyChunk.SerializeAsString()));
  EXPECT_EQ(parsed.msg_case(), problem::v1::CreateProblemRequest::kTest);

  const auto* created = problem::v1::CreateProblemRequest::Problem::descriptor();
  const auto* read = problem::v1::ReadProblemResponse::Problem::descriptor();
  EXPECT_EQ(created->FindFieldByName("name")->number(), 1);
  EXPECT_EQ(created->FindFieldByName("memory_limit")->number(), 4);
  EXPECT_EQ(read->FindFieldByName("name")->number(), 2);
  EXPECT_EQ(read->FindFieldByName("updated_at")->number(), 7);
  EXPECT_EQ(problem::v1::ProblemService::service_full_name(),
            std::string("problem.v1.ProblemService"));
}

}  // namespace
