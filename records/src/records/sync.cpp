#include "zb/wire/records/sync.hpp"

namespace zb::wire {
namespace {

// The keys of the creation request, declared here only: the program never reads one.
struct CreateConversationRequestWire : CreateConversationRequest {
  static constexpr auto wire() {
    using C = CreateConversationRequest;
    return record<CreateConversationRequestWire>(
        "CreateConversationRequest", required("kind", &C::kind),
        required("member_device_ids", &C::member_device_ids),
        optional("title", &C::title, Emit::null_if_absent));
  }
};

}  // namespace

std::string write_create_conversation_request(const CreateConversationRequest& request) {
  return write(CreateConversationRequestWire{request});
}

}  // namespace zb::wire
