#include "internal/transport/forwarding_stream.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tester::transport {
namespace {

// The stream at the end of the chain: writes down every call it gets, with the metadata
// key that came with it, and answers each method with an error of its own.
class RecordingStream final : public rpc::ServerStream {
 public:
  const tester::Context& Context() const override { return ctx_; }
  errors::Err RecvMsg(rpc::Message&) override { return note("RecvMsg", recvErr); }
  errors::Err SendMsg(const rpc::Message&) override { return note("SendMsg", sendErr); }
  errors::Err SendHeader(const rpc::Metadata& md) override {
    return note("SendHeader " + md.begin()->first, sendHeaderErr);
  }
  errors::Err SetHeader(const rpc::Metadata& md) override {
    return note("SetHeader " + md.begin()->first, setHeaderErr);
  }
  void SetTrailer(const rpc::Metadata& md) override {
    calls.push_back("SetTrailer " + md.begin()->first);
  }

  const errors::Err recvErr = errors::New("recv");
  const errors::Err sendErr = errors::New("send");
  const errors::Err sendHeaderErr = errors::New("send header");
  const errors::Err setHeaderErr = errors::New("set header");
  std::vector<std::string> calls;

 private:
  errors::Err note(std::string call, const errors::Err& err) {
    calls.push_back(std::move(call));
    return err;
  }
  tester::Context ctx_ = tester::Context().WithValue("stream", std::string("inner"));
};

std::string valueOf(const tester::Context& ctx, std::string_view key) {
  const std::any* value = ctx.Value(key);
  return value == nullptr ? "" : std::any_cast<std::string>(*value);
}

// Every method of stream, in turn, must reach inner unchanged and bring back its answer.
void expectEveryCallForwarded(rpc::ServerStream& stream, RecordingStream& inner) {
  google::protobuf::Empty msg;
  EXPECT_EQ(stream.RecvMsg(msg), inner.recvErr);
  EXPECT_EQ(stream.SendMsg(msg), inner.sendErr);
  EXPECT_EQ(stream.SendHeader({{"a", "1"}}), inner.sendHeaderErr);
  EXPECT_EQ(stream.SetHeader({{"b", "2"}}), inner.setHeaderErr);
  stream.SetTrailer({{"c", "3"}});
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"RecvMsg", "SendMsg", "SendHeader a",
                                                   "SetHeader b", "SetTrailer c"}));
}

TEST(ForwardingStreamTest, PassesEveryCallToTheWrappedStream) {
  RecordingStream inner;
  ForwardingStream stream(inner);
  EXPECT_EQ(&stream.Context(), &inner.Context());
  expectEveryCallForwarded(stream, inner);
}

TEST(ContextStreamTest, ReplacesOnlyTheContext) {
  RecordingStream inner;
  ContextStream stream(inner, inner.Context().WithValue("added", std::string("outer")));
  EXPECT_EQ(valueOf(stream.Context(), "added"), "outer");
  EXPECT_EQ(valueOf(stream.Context(), "stream"), "inner");
  EXPECT_EQ(valueOf(inner.Context(), "added"), "");
  expectEveryCallForwarded(stream, inner);
}

}  // namespace
}  // namespace tester::transport
