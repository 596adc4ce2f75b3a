/*
 * Tries one input on two readers: as text it is a relay reply, as raw bytes it takes the place of
 * each message of a link handshake. An accepted reply must keep to its expiry window, frame
 * numbering and frame sizes. For the handshake, a genuine run between two seeded devices is
 * recorded once, along with the states just before each message is read. Each input is then read
 * by copies of those states, and from message 2 on only the recorded bytes may be accepted.
 */
#include "relay_input.hpp"

#include <span>
#include <string_view>

#include "zb/base/random.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::fuzz {
namespace {

namespace md = multi_device;
using md::Bytes;
using md::ByteView;

constexpr std::size_t kMaxFrameBytes = 65'536;
// An accepted reply may expire at most this long after the reader's clock; the end of the window
// itself still passes.
constexpr std::int64_t kExpiryReachMs = 121'000;

Uuid uuid_filled(std::uint8_t byte) {
  Uuid id;
  id.bytes.fill(byte);
  return id;
}

std::array<std::uint8_t, 32> bytes_filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

std::optional<std::string> check_relay_reply(std::string_view text) {
  const auto reply = wire::read<wire::NoiseRelayResponse>(text);
  if (!reply) return std::nullopt;
  const device_trust::Digest32 binding{};
  // One reply is judged for both roles and from three positions, as its acceptance may depend on
  // who reads it and how far that reader has come.
  for (const md::RelayRole reader : {md::RelayRole::issuer, md::RelayRole::target}) {
    for (const std::uint16_t after : {0, 1, 11}) {
      const auto accepted = md::check_relay_response(*reply, reader, after, binding, binding,
                                                     kRelayReaderNowMs);
      if (!accepted) continue;
      if (accepted->expires_at_ms <= kRelayReaderNowMs ||
          accepted->expires_at_ms > kRelayReaderNowMs + kExpiryReachMs) {
        return "accepted relay reply expires outside the window";
      }
      if (accepted->frames.size() != reply->peer_frames.size()) {
        return "accepted relay reply lost or gained frames";
      }
      std::uint16_t expected = after;
      for (const md::RelayPeerFrame& frame : accepted->frames) {
        // The increment comes before the comparison, so with `after` at 11 the frames must be
        // numbered 12, 13 and so on, without a gap or a repeat.
        if (frame.sequence != ++expected) return "accepted relay frames are not numbered on";
        if (frame.data.empty() || frame.data.size() > kMaxFrameBytes) {
          return "accepted relay frame has an impossible size";
        }
      }
    }
  }
  return std::nullopt;
}

// One link between two devices whose keys all come from fixed seeds, stopped before each
// message is read, with the genuine message for each stop.
struct FixedLink {
  md::IssuerNoiseState issuer_before_1;
  md::IssuerNoiseState issuer_before_3;
  md::TargetNoiseState target_before_2;
  // This is the issuer's end of the channel, because the recorded transport message was encrypted
  // by the target.
  md::NoiseTransport transport_before;
  Bytes message_1;
  Bytes message_2;
  Bytes message_3;
  Bytes transport_message;
};

// Used when the link is recorded and again when message 2 is replayed; both have to pass the same
// id for the replay to repeat the recorded step.
const Uuid kTargetDeviceId = uuid_filled(0x50);
constexpr std::int64_t kLinkNowMs = 1'800'000'000'000;

// Plays both devices in turn: the target's hello, the issuer's answer, the target's message 3 and
// one transport message. A failed step gives an empty result, which check_link_messages reports as
// a violation rather than skipping its checks.
std::optional<FixedLink> build_fixed_link() {
  const md::ManualLinkCode code{"https://chat.example.org", uuid_filled(0x10), uuid_filled(0x20),
                                device_trust::Secret32(bytes_filled(0x30))};
  const device_trust::DeviceBundle issuer_bundle{uuid_filled(0x40), bytes_filled(1),
                                                 bytes_filled(2), bytes_filled(3)};
  const device_trust::DeviceBundle target_bundle{kTargetDeviceId, bytes_filled(4),
                                                 bytes_filled(5), bytes_filled(6)};
  const crypto::TrustCheckpoint checkpoint{code.account_id, 9, bytes_filled(7), 2};
  // Each side draws from its own seeded source, so the recording does not hang on the system's
  // randomness.
  SeededRandom issuer_random(11);
  SeededRandom target_random(22);

  auto issuer = md::start_issuer_noise(code, issuer_bundle, checkpoint, kLinkNowMs + 60'000,
                                       issuer_random);
  const auto origin_hash = device_trust::origin_hash(code.origin);
  if (!issuer || !origin_hash) return std::nullopt;
  md::ManualLinkCode target_code = code;
  auto target = md::start_target_noise(
      std::move(target_code), target_bundle,
      device_trust::capability_hash(code.account_id, code.link_id, code.capability.view()),
      *origin_hash, target_random);
  if (!target) return std::nullopt;
  // Copied now because the next call works on *issuer itself; the copy still stands before message
  // 1.
  const md::IssuerNoiseState issuer_before_1 = *issuer;
  auto message_2 = md::issuer_answer_target_hello(*issuer, target->message_1);
  if (!message_2) return std::nullopt;
  const md::IssuerNoiseState issuer_before_3 = *issuer;
  const md::TargetNoiseState target_before_2 = *target;
  // Has to be copied here, since *target is moved away in the next step.
  const Bytes message_1 = target->message_1;
  auto target_channel =
      md::target_read_issuer_hello(std::move(*target), *message_2, kTargetDeviceId, kLinkNowMs);
  if (!target_channel) return std::nullopt;
  auto transport_message = md::target_channel_encrypt(*target_channel, Bytes(120, 0x5a));
  auto issuer_channel = md::issuer_finish_noise(std::move(*issuer), target_channel->message_3);
  if (!transport_message || !issuer_channel) return std::nullopt;
  // The genuine transport message must open, or every check against it would be empty.
  md::NoiseTransport transport = issuer_channel->transport;
  if (!md::noise_transport_decrypt(transport, *transport_message)) return std::nullopt;
  return FixedLink{issuer_before_1,           issuer_before_3,    target_before_2,
                   issuer_channel->transport, message_1,          *message_2,
                   target_channel->message_3, *transport_message};
}

const std::optional<FixedLink>& fixed_link() {
  static const std::optional<FixedLink> link = build_fixed_link();
  return link;
}

// Lengths count too: a genuine message cut short or extended is not equal.
bool equal(ByteView input, const Bytes& genuine) {
  return std::equal(input.begin(), input.end(), genuine.begin(), genuine.end());
}

std::optional<std::string> check_link_messages(ByteView input) {
  const auto& link = fixed_link();
  if (!link) return "the fixed link does not complete its handshake";

  // Each attempt works on a copy, so no input can advance the recorded states for the next one.
  md::IssuerNoiseState issuer = link->issuer_before_1;
  // Message 1 is not compared with the recorded one, so other hellos may be accepted; just the
  // sizes are held fixed, 32 bytes in and 267 out.
  if (const auto answer = md::issuer_answer_target_hello(issuer, input); answer) {
    if (input.size() != 32) return "message 1 of a wrong size was accepted";
    if (answer->size() != 267) return "message 2 does not have its fixed size";
  }
  // Acceptance alone is no violation, because the input may be the genuine message, for instance a
  // seed from relay_link_messages.
  if (md::target_read_issuer_hello(md::TargetNoiseState(link->target_before_2), input,
                                   kTargetDeviceId, kLinkNowMs) &&
      !equal(input, link->message_2)) {
    return "a changed message 2 was accepted";
  }
  if (md::issuer_finish_noise(md::IssuerNoiseState(link->issuer_before_3), input) &&
      !equal(input, link->message_3)) {
    return "a changed message 3 was accepted";
  }
  md::NoiseTransport transport = link->transport_before;
  if (md::noise_transport_decrypt(transport, input) && !equal(input, link->transport_message)) {
    return "a changed transport message was accepted";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_relay_input(const std::uint8_t* data, std::size_t size) {
  if (auto violation = check_relay_reply(std::string_view(reinterpret_cast<const char*>(data), size))) {
    return violation;
  }
  return check_link_messages(ByteView(data, size));
}

// Gives the recorded messages in the order they were made, as seeds for inputs, or an empty list
// when the link could not be built.
std::vector<std::vector<std::uint8_t>> relay_link_messages() {
  const auto& link = fixed_link();
  if (!link) return {};
  return {link->message_1, link->message_2, link->message_3, link->transport_message};
}

}  // namespace zb::fuzz
