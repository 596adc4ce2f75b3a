#pragma once

// A STUN server double on any packet connection (the virtual network's or a loopback socket):
// it answers Binding requests with the sender's address, and can be told to send a decoy with
// another transaction ID first, to refuse, or to stay silent. It keeps every request's bytes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "net/packet_conn.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_message.hpp"

namespace zb::ice::test {

struct StunBindingDouble {
  enum class Answer : std::uint8_t { Mapped, DecoyFirst, Refuse, Silent };

  Answer answer = Answer::Mapped;
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> requests =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();

  // Serves `conn` until it fails (closed).
  boost::asio::awaitable<void> serve(std::shared_ptr<net::PacketConn> conn) const {
    std::vector<std::uint8_t> buffer(1500);
    while (true) {
      auto got = co_await conn->recv_from(buffer);
      if (!got) co_return;
      const auto bytes = std::span(buffer).first(got->size);
      requests->emplace_back(bytes.begin(), bytes.end());
      auto request = stun::decode(bytes);
      if (!request || answer == Answer::Silent) continue;
      stun::Message reply;
      reply.transaction_id = request->transaction_id;
      if (answer == Answer::Refuse) {
        reply.type = {stun::StunMethod::Binding, stun::StunClass::ErrorResponse};
        stun::add_error_code(reply, {400, "Bad Request"});
      } else {
        reply.type = stun::kBindingSuccess;
        stun::add_xor_address(reply, stun::kAttrXorMappedAddress, got->from);
      }
      if (answer == Answer::DecoyFirst) {
        stun::Message decoy = reply;
        decoy.transaction_id[0] ^= 0xFF;
        decoy.attributes.clear();
        stun::add_xor_address(decoy, stun::kAttrXorMappedAddress,
                              {got->from.ip, static_cast<std::uint16_t>(got->from.port + 1)});
        (void)co_await conn->send_to(decoy.encode(), got->from);
      }
      (void)co_await conn->send_to(reply.encode(), got->from);
    }
  }
};

}  // namespace zb::ice::test
