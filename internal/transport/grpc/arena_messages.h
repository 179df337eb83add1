// The request and the response of a callback unary call on one protobuf arena of the call's
// own: an answer of many messages and texts (a page of problems) costs one allocation
// instead of one per message, and goes back in one piece when the call ends.
#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/support/message_allocator.h>

#include <cstddef>

namespace problem::v1 {

// Set on a method with its service's SetMessageAllocatorFor_<Method>. The first
// kInitialBlock bytes of the arena come with the call's holder; a larger answer grows the
// arena as it needs.
template <class Request, class Response, std::size_t kInitialBlock = 16 << 10>
class ArenaMessages final : public grpc::MessageAllocator<Request, Response> {
 public:
  grpc::MessageHolder<Request, Response>* AllocateMessages() override { return new Holder(); }

 private:
  class Holder final : public grpc::MessageHolder<Request, Response> {
   public:
    Holder() : arena_(Options(block_)) {
      this->set_request(google::protobuf::Arena::CreateMessage<Request>(&arena_));
      this->set_response(google::protobuf::Arena::CreateMessage<Response>(&arena_));
    }
    void Release() override { delete this; }

   private:
    static google::protobuf::ArenaOptions Options(char* block) {
      google::protobuf::ArenaOptions options;
      options.initial_block = block;
      options.initial_block_size = kInitialBlock;
      return options;
    }

    alignas(std::max_align_t) char block_[kInitialBlock];
    google::protobuf::Arena arena_;  // after block_: it ends first
  };
};

}  // namespace problem::v1
