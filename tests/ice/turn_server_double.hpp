/*
 * Answers the STUN requests of one client and keeps what it received. Nothing happens until a test
 * runs serve(), which decodes and records each datagram and passes requests to answer(); that
 * checks the credential, applies the public settings and responds through error() or reply(). The
 * settings are plain fields read anew for each request, so a test can change them between two
 * requests. Everything sent goes to the sender of the latest datagram, so send_data() needs one to
 * have arrived first.
 */
#pragma once

// A TURN server double on a packet connection of the virtual network, for what a real server
// cannot be made to do on demand: stale nonces, refusals, silence, chosen lifetimes. It checks
// the long-term credential, answers Allocate, Refresh, CreatePermission and ChannelBind, and
// records every request it was sent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/packet_conn.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "stun/stun_message.hpp"
#include "zb/base/clock.hpp"

namespace zb::ice::test {

class TurnServerDouble {
 public:
  // One decoded STUN message of any class, recorded before it is checked, so refused and
  // unanswered ones are here too.
  struct Seen {
    stun::MessageType type;
    std::int64_t at = 0;  // on the clock
    // Tells that MESSAGE-INTEGRITY is present, not that it verifies.
    bool signed_ = false;
    std::string nonce;
    std::vector<std::uint8_t> bytes;
  };

  std::string username = "alice";
  std::string password = "secret-password";
  std::string realm = "double.test";
  // Seconds granted to Allocate and Refresh, whatever the client asks for, except that a request
  // for 0 gets 0.
  std::uint32_t lifetime = 600;
  int stale_nonces = 0;  // signed requests answered with 438 before the first accepted one
  // Both refusals come after the credential check and stay in force until the test clears them.
  std::optional<stun::ErrorCodeValue> refuse_allocate;
  std::optional<stun::ErrorCodeValue> refuse_channel_bind;
  bool silent = false;
  // A false success sent ahead of each genuine one: without MESSAGE-INTEGRITY or signed with a
  // wrong key, and naming another relayed address. `withhold_genuine` sends the false one alone.
  enum class Forgery { Unsigned, WrongKey };
  std::optional<Forgery> forgery;
  bool withhold_genuine = false;
  SocketAddr relayed;

  TurnServerDouble(std::shared_ptr<net::PacketConn> conn, const MonotonicClock& clock)
      : conn_(std::move(conn)), clock_(clock) {
    // Reads conn_, which the initialiser list has already set; the parameter has been moved from
    // by then.
    relayed = {conn_->local_addr()->ip, 50000};
  }

  boost::asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buffer(2048);
    while (true) {
      auto got = co_await conn_->recv_from(buffer);
      if (!got) co_return;
      // Set before decoding, so a datagram that is not STUN also makes its sender the one to
      // answer.
      client_ = got->from;
      const std::span<const std::uint8_t> bytes = std::span(buffer).first(got->size);
      auto message = stun::decode(bytes);
      if (!message) {
        channel_data.emplace_back(bytes.begin(), bytes.end());
        continue;
      }
      const auto nonce = stun::get_text(*message, stun::kAttrNonce);
      // The bytes are copied because the next receive overwrites the buffer. Recording comes
      // before the check below, so a test can count retransmissions while the double is silent.
      seen.push_back({message->type, clock_.now(),
                      message->contains(stun::kAttrMessageIntegrity), nonce ? *nonce : "",
                      std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got->size)});
      if (silent || message->type.stun_class != stun::StunClass::Request) continue;
      // Awaited before the next receive, so requests are answered one at a time and neither
      // client_ nor nonce_ changes under an answer in progress.
      co_await answer(*message);
    }
  }

  // A Data indication from `peer` to the client.
  boost::asio::awaitable<bool> send_data(const SocketAddr& peer, std::vector<std::uint8_t> data) {
    stun::Message indication;
    indication.type = {stun::StunMethod::Data, stun::StunClass::Indication};
    stun::add_xor_address(indication, stun::kAttrXorPeerAddress, peer);
    indication.add(stun::kAttrData, std::move(data));
    // client_ is empty until serve() has received something, and must not be dereferenced before
    // that.
    co_return (co_await conn_->send_to(indication.encode(), *client_)).has_value();
  }

  // Requests of one method, in order.
  std::vector<Seen> requests(stun::StunMethod method) const {
    std::vector<Seen> matching;
    for (const Seen& s : seen) {
      if (s.type == stun::MessageType{method, stun::StunClass::Request}) matching.push_back(s);
    }
    return matching;
  }

  std::vector<Seen> seen;
  std::vector<std::vector<std::uint8_t>> channel_data;  // whatever was not STUN

 private:
  // Signed with `key` unless it is empty.
  boost::asio::awaitable<void> reply(const stun::Message& request, stun::StunClass kind,
                                     const auto& fill, const std::vector<std::uint8_t>& key) {
    stun::Message response;
    response.type = {request.type.method, kind};
    response.transaction_id = request.transaction_id;
    fill(response);
    // The order matters: the integrity value covers the attributes before it, so `fill` has to run
    // first, and the fingerprint has to be the last attribute of the message.
    if (!key.empty()) (void)stun::add_message_integrity(response, key);
    stun::add_fingerprint(response);
    co_await conn_->send_to(response.encode(), *client_);
  }

  // Error responses go out unsigned, hence the empty key. With `with_nonce` they carry the realm
  // and the current nonce, which the client needs to sign its next try.
  boost::asio::awaitable<void> error(const stun::Message& request, std::uint16_t code,
                                     std::string reason, bool with_nonce) {
    co_await reply(
        request, stun::StunClass::ErrorResponse,
        [&](stun::Message& m) {
          stun::add_error_code(m, {code, reason});
          if (with_nonce) {
            stun::add_text(m, stun::kAttrRealm, realm);
            stun::add_text(m, stun::kAttrNonce, nonce_);
          }
        },
        {});
  }

  // Derived on each call, so a change to the username, realm or password takes effect at the next
  // request.
  std::vector<std::uint8_t> key() const {
    return *stun::long_term_key(username, realm, password);
  }

  boost::asio::awaitable<void> answer(const stun::Message& request) {
    if (!request.contains(stun::kAttrMessageIntegrity)) {
      co_return co_await error(request, 401, "Unauthorized", true);
    }
    const auto nonce = stun::get_text(request, stun::kAttrNonce);
    // The nonce is compared before the signature, so a request with an old nonce gets 438 even if
    // its key is wrong too.
    if (!nonce || *nonce != nonce_) co_return co_await error(request, 438, "Stale Nonce", true);
    if (!stun::verify_message_integrity(request, key())) {
      co_return co_await error(request, 401, "Unauthorized", true);
    }
    if (stale_nonces > 0) {
      --stale_nonces;
      // The nonce changes before the error is sent, so the 438 carries the new one. With
      // stale_nonces = 2, signed requests get "nonce-1x", then "nonce-1xx", and the third is
      // accepted.
      nonce_ += "x";
      co_return co_await error(request, 438, "Stale Nonce", true);
    }
    const auto method = request.type.method;
    if (method == stun::StunMethod::Allocate && refuse_allocate) {
      co_return co_await error(request, refuse_allocate->code, refuse_allocate->reason, false);
    }
    if (method == stun::StunMethod::ChannelBind && refuse_channel_bind) {
      co_return co_await error(request, refuse_channel_bind->code, refuse_channel_bind->reason,
                               false);
    }
    const auto success = [&](const SocketAddr& relayed_address) {
      // The address is copied into the filler because the filler outlives the call that was given
      // it; the rest is referred to in the frame of answer().
      return [&, relayed_address](stun::Message& m) {
        if (method == stun::StunMethod::Allocate) {
          stun::add_xor_address(m, stun::kAttrXorRelayedAddress, relayed_address);
          stun::add_xor_address(m, stun::kAttrXorMappedAddress, *client_);
        }
        if (method == stun::StunMethod::Allocate || method == stun::StunMethod::Refresh) {
          const auto asked = stun::get_u32(request, stun::kAttrLifetime);
          stun::add_u32(m, stun::kAttrLifetime, asked && *asked == 0 ? 0 : lifetime);
        }
      };
    };
    if (forgery) {
      const auto forged_key = *forgery == Forgery::WrongKey
                                  ? *stun::long_term_key(username, realm, "not-" + password)
                                  : std::vector<std::uint8_t>{};
      // The false response has the same transaction id as the genuine one and names the next port,
      // by default 50001 instead of 50000, so a client that believed it shows the wrong address.
      // An empty key makes reply() leave out the integrity attribute.
      co_await reply(request, stun::StunClass::SuccessResponse,
                     success({relayed.ip, static_cast<std::uint16_t>(relayed.port + 1)}),
                     forged_key);
    }
    if (withhold_genuine) co_return;
    co_await reply(request, stun::StunClass::SuccessResponse, success(relayed), key());
  }

  std::shared_ptr<net::PacketConn> conn_;
  const MonotonicClock& clock_;
  std::optional<SocketAddr> client_;
  std::string nonce_ = "nonce-1";
};

}  // namespace zb::ice::test
