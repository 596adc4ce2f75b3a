// Encrypting one message for 100 peer devices, one Olm session each, as a sender does for a
// conversation's delivery roster. The sessions are set up before timing: towards each peer's
// fallback key (this system's one-time key), and optionally answered once by the peer so that
// the sender writes normal messages instead of pre-key messages. The table gives the time for
// all 100 devices and, as a counter, per device.

#include <benchmark/benchmark.h>

#include <vector>

#include "zb/base/random.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/crypto/olm.hpp"

namespace {

using zb::crypto::Account;
using zb::crypto::OlmMessageType;
using zb::crypto::Session;

constexpr int kDevices = 100;
constexpr std::size_t kPlaintextBytes = 512;  // a text message's content record

zb::RandomSource& random() {
  return zb::SystemRandom::instance();
}

zb::crypto::PublicKey curve_key(const std::string& text) {
  return zb::crypto::decode_curve25519_key(text).value();
}

// The sender's sessions towards `kDevices` fresh peers. With `answered`, each peer accepts the
// first pre-key message and replies, which the sender decrypts.
std::vector<Session> sender_sessions(const Account& sender, bool answered) {
  const std::string sender_key = sender.identity_keys().value().curve25519;
  std::vector<Session> sessions;
  for (int i = 0; i < kDevices; ++i) {
    Account peer = Account::create(random()).value();
    (void)peer.generate_fallback_key(random()).value();
    const auto fallback = peer.unpublished_fallback_key().value().value();
    peer.mark_keys_as_published();
    Session session = Session::create_outbound(sender, curve_key(peer.identity_keys()->curve25519),
                                               curve_key(fallback), random())
                          .value();
    if (answered) {
      const zb::Bytes hello{'h', 'i'};
      const auto first = session.encrypt(hello, random()).value();
      Session inbound = Session::create_inbound(peer, curve_key(sender_key), first).value();
      (void)inbound.decrypt(first).value();
      const auto reply = inbound.encrypt(hello, random()).value();
      (void)session.decrypt(reply).value();
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

void BM_EncryptForDevices(benchmark::State& state) {
  const bool answered = state.range(0) != 0;
  const Account sender = Account::create(random()).value();
  std::vector<Session> sessions = sender_sessions(sender, answered);
  const zb::Bytes plaintext(kPlaintextBytes, 'm');
  const OlmMessageType expected = answered ? OlmMessageType::normal : OlmMessageType::pre_key;
  for (auto _ : state) {
    for (Session& session : sessions) {
      auto message = session.encrypt(plaintext, random());
      if (!message || message->type != expected) {
        state.SkipWithError("encryption failed or gave the wrong message type");
        break;
      }
      benchmark::DoNotOptimize(message->body.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDevices);
  state.counters["seconds_per_device"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kDevices,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.SetLabel(answered ? "normal messages" : "pre-key messages");
}

BENCHMARK(BM_EncryptForDevices)
    ->ArgName("answered")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);  // CPU time: the work is one thread's arithmetic

}  // namespace

BENCHMARK_MAIN();
