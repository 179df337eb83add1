#include "internal/lib/errors/errors.h"

#include <gtest/gtest.h>

#include <map>

namespace tester::errors {
namespace {

class MapEncoder final : public ObjectEncoder {
 public:
  void AddString(std::string_view key, std::string_view value) override {
    keys.emplace_back(key);
    members[std::string(key)] = std::string(value);
  }
  std::vector<std::string> keys;
  std::map<std::string, std::string> members;
};

TEST(ErrorTest, TextIsCodeTextThenMessage) {
  struct Case {
    const char* name;
    Err err;
    std::string text;
  };
  const Err badRole = New("bad role");
  const Case cases[] = {
      {"service permission", ServiceError(nullptr, ErrNoPermission, "permission denied"),
       "permission error: permission denied"},
      {"empty message", StorageError(nullptr, ErrConflict, ""), "conflict error: "},
      {"source text is not shown", ServiceError(badRole, ErrValidationFailed, "bad role"),
       "validation error: bad role"},
      {"outer code and message only",
       ServiceError(StorageError(nullptr, ErrNotFound, "no rows"), ErrInternal, "wrapped"),
       "internal error: wrapped"},
      {"code as an error", AsError(ErrUnimplemented), "unimplemented error"},
      {"wrap", Wrap(New("EOF"), "read"), "read: EOF"},
      {"join", Join({New("first"), nullptr, New("second")}), "first\nsecond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(ErrorTest, MatchesThroughInnerErrorsDepthFirst) {
  const Err sentinel = New("bad role");
  const Err lookalike = New("bad role");
  const Err notFound = StorageError(nullptr, ErrNotFound, "no rows");
  const Err internal = ServiceError(notFound, ErrInternal, "wrapped");
  const Err validation = ServiceError(sentinel, ErrValidationFailed, "bad role");
  const Err joined = Join({New("rollback failed"), Wrap(internal, "statement")});

  struct Case {
    const char* name;
    Err err;
    Err target;
    bool want;
  };
  const Case cases[] = {
      {"own code", notFound, AsError(ErrNotFound), true},
      {"inner code", internal, AsError(ErrNotFound), true},
      {"outer code", internal, AsError(ErrInternal), true},
      {"absent code", internal, AsError(ErrConflict), false},
      {"source sentinel", validation, sentinel, true},
      {"same text is not the same value", validation, lookalike, false},
      {"through a join and a wrap", joined, AsError(ErrNotFound), true},
      {"the record itself", internal, internal, true},
      {"plain error has no code", sentinel, AsError(ErrUnknown), false},
      {"no error matches nothing", Err(), AsError(ErrUnknown), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
  EXPECT_TRUE(Is(validation, ErrValidationFailed));
}

TEST(ErrorTest, UnwrapAlwaysGivesSourceThenCode) {
  const Err err = TransportError(nullptr, ErrBadInput, "empty problem");
  const std::vector<Err> inner = err.Unwrap();
  ASSERT_EQ(inner.size(), 2U);
  EXPECT_FALSE(inner[0]);
  EXPECT_TRUE(Is(inner[1], ErrBadInput));
  EXPECT_EQ(inner[1].Text(), "bad input error");
}

TEST(ErrorTest, LogFormHasSourceOnlyWhenPresent) {
  MapEncoder without;
  Find<Error>(ServiceError(nullptr, ErrNoPermission, "permission denied"))
      ->MarshalLogObject(without);
  EXPECT_EQ(without.keys, (std::vector<std::string>{"layer", "code", "msg"}));
  EXPECT_EQ(without.members["layer"], "service");
  EXPECT_EQ(without.members["code"], "permission error");
  EXPECT_EQ(without.members["msg"], "permission denied");

  MapEncoder with;
  Find<Error>(StorageError(New("EOF"), ErrUnknown, "unexpected error from postgres"))
      ->MarshalLogObject(with);
  EXPECT_EQ(with.keys, (std::vector<std::string>{"src", "layer", "code", "msg"}));
  EXPECT_EQ(with.members["src"], "EOF");
  EXPECT_EQ(with.members["layer"], "storage");
}

TEST(ErrorTest, LocationNamesTheCallersLine) {
  const int line = __LINE__ + 1;
  const Err err = TransportError(nullptr, ErrBadInput, "x");
  const Error* record = Find<Error>(err);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->loc(), std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(record->layer(), LayerTransport);
}

}  // namespace
}  // namespace tester::errors
