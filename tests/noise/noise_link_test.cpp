// The link handshake between two in-process devices, checked against the independent Noise
// composition with hand-assembled prologue and hellos; its refusals; the transport channel.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "link_fixture.hpp"
#include "noise_reference.hpp"
#include "zb/device_trust/error.hpp"

namespace {

using namespace noise_test;

// Big-endian assembly of the canonical byte layouts, independent of the library's writers.
struct Builder {
  // Each writer returns the builder, so a layout reads as one chain; taking out at its end copies
  // the bytes before the temporary builder goes away.
  Bytes out;
  Builder& u8(std::uint8_t value) { out.push_back(value); return *this; }
  // High byte first: 20 becomes 00 14.
  Builder& u16(std::uint16_t value) { return u8(value >> 8).u8(value & 0xff); }
  // Walks from the top byte down, so 9 becomes seven zero bytes and then 09.
  Builder& u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Builder& raw(std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Writes the characters alone; where a layout has a length prefix, the caller writes it.
  Builder& text(std::string_view value) {
    return raw({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
};

// Four lower-case words joined by "-", " / ", and four more.
bool is_sas_form(std::string_view text) {
  // words counts the words that a separator has closed, letters the length of the current one.
  // Seven separators and a last word with letters make eight words.
  std::size_t words = 0;
  std::size_t letters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      ++letters;
      continue;
    }
    // Refuses a separator at the start or right after another one.
    if (letters == 0) return false;
    ++words;
    letters = 0;
    // Only the fourth word is followed by " / ". The extra step of 2 together with the loop's own
    // increment skips its three characters.
    const bool halves = words == 4;
    if (halves ? text.substr(i, 3) != " / " : c != '-') return false;
    if (halves) i += 2;
  }
  return letters > 0 && words + 1 == 8;
}

// One fill per key, so the order of calls on a source decides which key is which.
noise_reference::Key draw(zb::SeededRandom& random) {
  noise_reference::Key key{};
  random.fill(key);
  return key;
}

// LinkFixture is a plain struct, which also lets the refusal table create one for each case
// without a gtest fixture.
class NoiseLink : public ::testing::Test, public LinkFixture {};

// Computes the expected messages from the same keys with a second implementation and hand-built
// bytes, then compares messages, transcripts and transport. An error shared by both library sides
// would not show if they were only compared with each other.
TEST_F(NoiseLink, FullHandshakeMatchesTheIndependentComposition) {
  // Each side draws its static key, then its ephemeral key, from its random source.
  zb::SeededRandom issuer_copy(kIssuerSeed);
  zb::SeededRandom target_copy(kTargetSeed);
  noise_reference::Keys keys;
  // The issuer is the responder and the target the initiator, since the target sends message 1.
  keys.responder_static = draw(issuer_copy);
  keys.responder_ephemeral = draw(issuer_copy);
  keys.initiator_static = draw(target_copy);
  keys.initiator_ephemeral = draw(target_copy);

  const Digest32 capability = capability_hash();
  const Digest32 origin = origin_hash();
  // The 20 is the length of the label that follows it. With the version, a 16-byte id and two
  // 32-byte hashes the prologue has 2 + 20 + 2 + 16 + 32 + 32 = 104 bytes.
  const Bytes prologue = Builder()
                             .u16(20).text("MDTP1/noise-prologue").u16(1)
                             .raw(code.link_id.bytes).raw(capability).raw(origin)
                             .out;
  const Digest32 issuer_bundle_hash = zb::device_trust::bundle_hash(issuer_bundle);
  const Digest32 target_bundle_hash = zb::device_trust::bundle_hash(target_bundle);
  // Kind 1, version 1, then the fields: 1 + 2 + 3 * 16 + 32 + 8 + 32 + 8 + 32 + 8 = 171 bytes, the
  // length the refusal cases below are built around.
  const Bytes issuer_hello = Builder()
                                 .u8(1).u16(1)
                                 .raw(code.account_id.bytes).raw(code.link_id.bytes)
                                 .raw(issuer_bundle.device_id.bytes).raw(issuer_bundle_hash)
                                 .u64(checkpoint.sequence).raw(checkpoint.head_hash)
                                 .u64(checkpoint.revocation_epoch).raw(origin)
                                 .u64(static_cast<std::uint64_t>(expires_at_ms))
                                 .out;
  // Kind 2, version 1: 1 + 2 + 2 * 16 + 32 + 32 = 99 bytes.
  const Bytes target_hello = Builder()
                                 .u8(2).u16(1)
                                 .raw(code.link_id.bytes).raw(target_bundle.device_id.bytes)
                                 .raw(target_bundle_hash).raw(origin)
                                 .out;
  const noise_reference::Run expected =
      noise_reference::run_xx(keys, prologue, {}, issuer_hello, target_hello);

  AfterMessage2 run = run_to_message_2();
  // Copied now, because reading message 2 moves the target state away.
  const Bytes message_1 = run.target.message_1;
  auto target = read_message_2(run);
  ASSERT_TRUE(target) << outcome(target);
  auto issuer = issuer_finish_noise(std::move(run.issuer), target->message_3);
  ASSERT_TRUE(issuer) << outcome(issuer);

  // Message 1 is the bare 32-byte ephemeral key. Message 2 is an ephemeral key, a static key with
  // its 16-byte tag, and the hello with its tag: 32 + 48 + 171 + 16 = 267. Message 3 has no
  // ephemeral key: 48 + 99 + 16 = 163.
  EXPECT_EQ(message_1.size(), 32u);
  EXPECT_EQ(run.message_2.size(), 267u);
  EXPECT_EQ(target->message_3.size(), 163u);
  EXPECT_EQ(message_1, expected.message_1);
  EXPECT_EQ(run.message_2, expected.message_2);
  EXPECT_EQ(target->message_3, expected.message_3);

  // The handshake hash is taken from the independent run, so equality also shows that both sides
  // ended with that same hash.
  const zb::device_trust::LinkTranscript transcript{
      code.account_id, code.link_id, capability, issuer_bundle.device_id, issuer_bundle_hash,
      target_bundle.device_id, target_bundle_hash, expected.handshake_hash, checkpoint.sequence,
      checkpoint.head_hash, checkpoint.revocation_epoch, origin,
      static_cast<std::uint64_t>(expires_at_ms)};
  EXPECT_EQ(issuer->transcript, transcript);
  EXPECT_EQ(target->transcript, transcript);
  EXPECT_EQ(issuer->target_device_id, target_bundle.device_id);
  EXPECT_EQ(issuer->target_bundle_hash, target_bundle_hash);

  // The words are compared between the sides and checked for their form; no fixed text is
  // expected.
  EXPECT_EQ(issuer->sas_text, target->sas_text);
  EXPECT_TRUE(is_sas_form(target->sas_text)) << target->sas_text;

  // Transport: the first message each way is sealed with the split keys at nonce 0.
  const Bytes to_issuer = {'k', 'e', 'y', 's'};
  auto sealed = target_channel_encrypt(*target, to_issuer);
  ASSERT_TRUE(sealed);
  // The target is the initiator, so its messages use the initiator's sending key.
  EXPECT_EQ(*sealed, noise_reference::seal(expected.initiator_to_responder, 0, {}, to_issuer));
  auto opened = issuer_channel_decrypt(*issuer, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), to_issuer);

  const Bytes to_target = {'a', 'c', 'k'};
  sealed = issuer_channel_encrypt(*issuer, to_target);
  ASSERT_TRUE(sealed);
  // The other direction has its own key and its own counter, which is why the nonce is 0 again.
  EXPECT_EQ(*sealed, noise_reference::seal(expected.responder_to_initiator, 0, {}, to_target));
  opened = target_channel_decrypt(*target, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), to_target);
}

TEST_F(NoiseLink, DifferentLinkCodesFailInTheTargetsReadOfMessage2) {
  // The origin, link id and capability reach the prologue directly or as a hash; the account id
  // reaches it through the capability hash. A single differing field therefore gives the two sides
  // different prologues.
  const std::vector<std::pair<std::string, std::function<void(ManualLinkCode&)>>> changes = {
      {"origin", [](ManualLinkCode& c) { c.origin = "https://other.example.org"; }},
      {"account id", [](ManualLinkCode& c) { c.account_id = uuid(0x70); }},
      {"link id", [](ManualLinkCode& c) { c.link_id = uuid(0x71); }},
      {"capability", [](ManualLinkCode& c) { c.capability.bytes[5] ^= 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    ManualLinkCode target_code = code;
    change(target_code);
    // Both hashes are taken from the changed code, before it is moved. With the fixture's hashes
    // the start itself would refuse with a binding mismatch and message 2 would never be read.
    const Digest32 capability = zb::device_trust::capability_hash(
        target_code.account_id, target_code.link_id, target_code.capability.view());
    const Digest32 origin = *zb::device_trust::origin_hash(target_code.origin);
    auto target = start_target_noise(std::move(target_code), target_bundle, capability, origin,
                                     target_random);
    auto issuer = start_issuer();
    ASSERT_TRUE(target && issuer);
    // The issuer still answers, because message 1 holds nothing encrypted that could reveal the
    // difference. The target's first decryption is where it shows.
    auto message_2 = issuer_answer_target_hello(*issuer, target->message_1);
    ASSERT_TRUE(message_2);
    EXPECT_EQ(outcome(target_read_issuer_hello(std::move(*target), *message_2,
                                               target_bundle.device_id, now_ms)),
              "Noise decryption failed");
  }
}

// Counts the keys drawn, to show that a refused start draws none.
class CountingRandom final : public zb::RandomSource {
 public:
  // Counts calls, not bytes, and passes each on to a seeded source.
  void fill(std::span<std::uint8_t> out) override {
    ++draws;
    inner.fill(out);
  }
  int draws = 0;
  zb::SeededRandom inner{5};
};

// The checkpoint must belong to the account in the link code. A count of 0 shows that this is
// checked before key material is drawn.
TEST_F(NoiseLink, IssuerOfAnotherAccountDrawsNoKey) {
  checkpoint.account_id = uuid(0x77);
  CountingRandom random;
  EXPECT_EQ(outcome(start_issuer_noise(code, issuer_bundle, checkpoint, expires_at_ms, random)),
            "issuer Noise state binding mismatch");
  EXPECT_EQ(random.draws, 0);
}

// run returns the text from outcome(), which is "success" when nothing was refused, so the table
// can also hold the accepted side of a boundary.
struct RefusalCase {
  std::string name;
  std::function<std::string(LinkFixture&)> run;
  std::string expected;
};

// Takes the text from the library, so the cases using it check which error is reported and not its
// wording.
std::string non_canonical_origin() {
  return std::string(zb::device_trust::device_trust_error_message(
      zb::device_trust::DeviceTrustError::NonCanonicalOrigin));
}

// Runs the issuer's read of message 1 on a changed copy. Both starts are dereferenced unchecked,
// so the fixture must be in a state that lets them succeed.
std::string answer(LinkFixture& t, const std::function<void(Bytes&)>& change_message_1) {
  auto issuer = t.start_issuer();
  auto target = t.start_target();
  Bytes message_1 = target->message_1;
  change_message_1(message_1);
  return outcome(issuer_answer_target_hello(*issuer, message_1));
}

// The change sees the whole run after message 2 was made, so whatever it alters is something the
// target receives or holds.
std::string read_2(LinkFixture& t, const std::function<void(LinkFixture::AfterMessage2&)>& change) {
  auto run = t.run_to_message_2();
  change(run);
  return outcome(t.read_message_2(run));
}

// A message 2 of an issuer whose state was changed before it answered.
std::string read_2_from(LinkFixture& t, const std::function<void(IssuerNoiseState&)>& change) {
  auto issuer = t.start_issuer();
  auto target = t.start_target();
  // The handshake took its prologue at the start, so a field changed here reaches only the hello.
  // Message 2 still decrypts and the refusal comes from comparing the hello, not from the cipher.
  change(*issuer);
  auto message_2 = issuer_answer_target_hello(*issuer, target->message_1);
  return outcome(target_read_issuer_hello(std::move(*target), *message_2,
                                          t.target_bundle.device_id, t.now_ms));
}

// A message 2 of the issuer's handshake role that carries `payload` instead of the hello.
std::string read_forged_2(LinkFixture& t, const Bytes& payload) {
  auto target = t.start_target();
  // Has the right prologue and role, so the target can decrypt the result and has to judge the
  // payload itself.
  NoiseHandshake issuer = t.bare_handshake(NoiseRole::responder, 90);
  // One spare byte for a payload that is expected to be empty.
  std::array<std::uint8_t, 1> empty{};
  EXPECT_TRUE(issuer.read_message(target->message_1, empty));
  // Starts at 65535 bytes, the longest Noise message, and is then cut to the length that was
  // written.
  Bytes message_2(65535);
  message_2.resize(*issuer.write_message(payload, message_2));
  return outcome(target_read_issuer_hello(std::move(*target), message_2,
                                          t.target_bundle.device_id, t.now_ms));
}

// A message 3 of the target's handshake role that carries `payload` instead of the hello.
std::string finish_forged_3(LinkFixture& t, const Bytes& payload) {
  auto issuer = t.start_issuer();
  NoiseHandshake target = t.bare_handshake(NoiseRole::initiator, 95);
  Bytes message(65535);
  // Message 1 with an empty payload, which the real issuer accepts and answers.
  message.resize(*target.write_message({}, message));
  auto message_2 = issuer_answer_target_hello(*issuer, message);
  // Exactly the size of the issuer's hello, which message 2 carries.
  Bytes hello(171);
  EXPECT_TRUE(target.read_message(*message_2, hello));
  // The first write cut the buffer to the size of message 1, so it has to grow again before
  // message 3 is written.
  message.resize(65535);
  message.resize(*target.write_message(payload, message));
  return outcome(issuer_finish_noise(std::move(*issuer), message));
}

// Both sides are genuine here; only the bytes of message 3 are changed on their way to the issuer.
std::string finish(LinkFixture& t, const std::function<void(Bytes&)>& change_message_3) {
  auto run = t.run_to_message_2();
  auto target = t.read_message_2(run);
  change_message_3(target->message_3);
  return outcome(issuer_finish_noise(std::move(run.issuer), target->message_3));
}

// Encodes a well-formed hello and then overwrites byte 0, the kind, which is 2 in a real one. The
// bundle hash is the genuine one in each case.
Bytes target_hello(LinkFixture& t, const Uuid& link_id, const Digest32& origin, std::uint8_t kind) {
  Bytes hello = zb::device_trust::encode_target_hello(
      {link_id, t.target_bundle.device_id, zb::device_trust::bundle_hash(t.target_bundle), origin});
  hello[0] = kind;
  return hello;
}

// Byte 0 is the kind and bytes 1 and 2 the version, high byte first. The bundle hash and head hash
// stay zero; the case that expects success shows that the target's read does not refuse them.
Bytes issuer_hello(LinkFixture& t, std::uint8_t kind, std::uint16_t version) {
  Bytes hello = zb::device_trust::encode_issuer_hello(
      {t.code.account_id, t.code.link_id, t.issuer_bundle.device_id, {}, 1, {}, 0, t.origin_hash(),
       static_cast<std::uint64_t>(t.expires_at_ms)});
  hello[0] = kind;
  hello[1] = static_cast<std::uint8_t>(version >> 8);
  hello[2] = static_cast<std::uint8_t>(version);
  return hello;
}

// Message 1 has no room for a payload, so the added bytes become one. One byte fits the issuer's
// buffer and is refused as a payload; two bytes no longer fit, which gives the other error.
const auto append = [](std::size_t count) {
  return [count](Bytes& message) { message.resize(message.size() + count, 0xab); };
};
// Replaces the whole content, so the message keeps nothing of the genuine one.
const auto resize_to = [](std::size_t size) {
  return [size](Bytes& message) { message.assign(size, 0x11); };
};
// Sets both times before the sides start, so the issuer's hello carries this expiry and the target
// reads it at this time.
const auto expiry_at = [](std::int64_t now, std::int64_t expires) {
  return [now, expires](LinkFixture& t) {
    t.now_ms = now;
    t.expires_at_ms = expires;
    return read_2(t, [](auto&) {});
  };
};
constexpr std::int64_t kLinkNow = 1'800'000'000'000;
// With now 1,000 ms below this value, now + 121,000 does not fit in 64 signed bits. The case
// expects success, so the upper bound must hold there without that sum overflowing.
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

// The sizes sit on both sides of each bound. A message of 65,537 bytes meets the link's own length
// check, while 65,536 passes it and is refused by the handshake. Payloads one byte short of the
// 171 or 99 bytes fail the length check; one byte more overflows the read buffer. An expiry must
// lie after now and at most 121,000 ms ahead.
const std::vector<RefusalCase> kRefusals = {
    {"issuer device id all zero",
     [](LinkFixture& t) { t.issuer_bundle.device_id = {}; return outcome(t.start_issuer()); },
     "issuer Noise state binding mismatch"},
    {"issuer of a non-canonical origin",
     [](LinkFixture& t) { t.code.origin = "https://Chat.example.org/"; t.checkpoint.account_id = t.code.account_id;
                        // The accounts agree, so the origin is the only thing left to refuse.
                        return outcome(t.start_issuer()); },
     non_canonical_origin()},
    {"target of a non-canonical origin",
     [](LinkFixture& t) { ManualLinkCode c = t.code; c.origin = "http://chat.example.org";
                        // Changes a copy, because start_target() hashes the fixture's own origin
                        // and dereferences the result.
                        return outcome(t.start_target(std::move(c))); },
     non_canonical_origin()},
    {"target expects another capability hash",
     [](LinkFixture& t) { return outcome(start_target_noise(ManualLinkCode(t.code), t.target_bundle, Digest32{},
                                                          t.origin_hash(), t.target_random)); },
     "target Noise bootstrap binding mismatch"},
    {"target expects another origin hash",
     [](LinkFixture& t) { return outcome(start_target_noise(ManualLinkCode(t.code), t.target_bundle,
                                                          t.capability_hash(), Digest32{}, t.target_random)); },
     "target Noise bootstrap binding mismatch"},
    {"target device id all zero",
     [](LinkFixture& t) { t.target_bundle.device_id = {}; return outcome(t.start_target()); },
     "target Noise bootstrap binding mismatch"},
    {"message 1 empty", [](LinkFixture& t) { return answer(t, resize_to(0)); }, "invalid target Noise message"},
    {"message 1 of 65,537 bytes", [](LinkFixture& t) { return answer(t, resize_to(65537)); },
     "invalid target Noise message"},
    {"message 1 of 65,536 bytes", [](LinkFixture& t) { return answer(t, resize_to(65536)); },
     "Noise message too long"},
    {"message 1 with a payload byte", [](LinkFixture& t) { return answer(t, append(1)); },
     "Noise message 1 must have an empty payload"},
    {"message 1 with two payload bytes", [](LinkFixture& t) { return answer(t, append(2)); },
     "Noise payload buffer too small"},
    {"message 2 empty", [](LinkFixture& t) { return read_2(t, [](auto& r) { r.message_2.clear(); }); },
     "invalid issuer Noise message"},
    {"message 2 of 65,537 bytes",
     [](LinkFixture& t) { return read_2(t, [](auto& r) { r.message_2.resize(65537); }); },
     "invalid issuer Noise message"},
    {"message 2 forged", [](LinkFixture& t) { return read_2(t, [](auto& r) { r.message_2[100] ^= 4; }); },
     "Noise decryption failed"},
    {"issuer payload of 170 bytes", [](LinkFixture& t) { return read_forged_2(t, Bytes(170)); },
     "issuer Noise payload has invalid length"},
    {"issuer payload of 172 bytes", [](LinkFixture& t) { return read_forged_2(t, Bytes(172)); },
     "Noise payload buffer too small"},
    {"issuer payload of the real form", [](LinkFixture& t) { return read_forged_2(t, issuer_hello(t, 1, 1)); },
     "success"},
    {"issuer hello of kind 2", [](LinkFixture& t) { return read_forged_2(t, issuer_hello(t, 2, 1)); },
     "invalid issuer hello"},
    {"issuer hello of version 2", [](LinkFixture& t) { return read_forged_2(t, issuer_hello(t, 1, 2)); },
     "invalid issuer hello"},
    {"issuer hello of another account",
     [](LinkFixture& t) { return read_2_from(t, [](auto& s) { s.account_id = uuid(0x61); }); },
     "issuer Noise hello binding mismatch"},
    {"issuer hello of another link",
     [](LinkFixture& t) { return read_2_from(t, [](auto& s) { s.link_id = uuid(0x62); }); },
     "issuer Noise hello binding mismatch"},
    {"issuer hello of another origin",
     [](LinkFixture& t) { return read_2_from(t, [](auto& s) { s.origin_hash[0] ^= 1; }); },
     "issuer Noise hello binding mismatch"},
    {"expiry equal to now", expiry_at(kLinkNow, kLinkNow), "issuer Noise hello binding mismatch"},
    {"expiry before now", expiry_at(kLinkNow, kLinkNow - 1), "issuer Noise hello binding mismatch"},
    {"expiry at now + 121,000 ms", expiry_at(kLinkNow, kLinkNow + 121'000), "success"},
    {"expiry at now + 121,001 ms", expiry_at(kLinkNow, kLinkNow + 121'001), "issuer Noise hello binding mismatch"},
    {"expiry at the largest time, now near it", expiry_at(kLatest - 1000, kLatest), "success"},
    {"negative expiry", expiry_at(kLinkNow, -1), "issuer Noise hello binding mismatch"},
    {"message 3 empty", [](LinkFixture& t) { return finish(t, resize_to(0)); }, "invalid target Noise message"},
    {"message 3 of 65,537 bytes", [](LinkFixture& t) { return finish(t, resize_to(65537)); },
     "invalid target Noise message"},
    {"message 3 forged", [](LinkFixture& t) { return finish(t, [](Bytes& m) { m[60] ^= 0x80; }); },
     "Noise decryption failed"},
    {"target payload of 98 bytes", [](LinkFixture& t) { return finish_forged_3(t, Bytes(98)); },
     "target Noise payload has invalid length"},
    {"target payload of 100 bytes", [](LinkFixture& t) { return finish_forged_3(t, Bytes(100)); },
     "Noise payload buffer too small"},
    {"target hello of the real form",
     [](LinkFixture& t) { return finish_forged_3(t, target_hello(t, t.code.link_id, t.origin_hash(), 2)); },
     "success"},
    {"target hello of kind 1",
     [](LinkFixture& t) { return finish_forged_3(t, target_hello(t, t.code.link_id, t.origin_hash(), 1)); },
     "invalid target hello"},
    {"target hello of another link",
     [](LinkFixture& t) { return finish_forged_3(t, target_hello(t, uuid(0x63), t.origin_hash(), 2)); },
     "target Noise hello binding mismatch"},
    {"target hello of another origin",
     [](LinkFixture& t) { return finish_forged_3(t, target_hello(t, t.code.link_id, Digest32{}, 2)); },
     "target Noise hello binding mismatch"},
};

TEST(NoiseLinkRefusals, CarryTheirTexts) {
  for (const RefusalCase& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    // Cases change fields and use up random bytes, so each gets a fixture of its own and the order
    // of the table does not matter.
    LinkFixture fresh;
    EXPECT_EQ(refusal.run(fresh), refusal.expected);
  }
}

class NoiseChannel : public NoiseLink {
 protected:
  // Runs the whole handshake and keeps the two channels. emplace replaces earlier ones, so a test
  // may call this again to start over with both counters at zero.
  void SetUp() override {
    auto run = run_to_message_2();
    auto target_channel = read_message_2(run);
    ASSERT_TRUE(target_channel);
    auto issuer_channel = issuer_finish_noise(std::move(run.issuer), target_channel->message_3);
    ASSERT_TRUE(issuer_channel);
    target.emplace(std::move(*target_channel));
    issuer.emplace(std::move(*issuer_channel));
  }
  // Each call moves the issuer's sending nonce on by one, so the order of calls is the order in
  // which the target must decrypt. The marker fills the plaintext and tells messages apart.
  Bytes seal_for_target(std::uint8_t marker) { return *issuer_channel_encrypt(*issuer, Bytes(40, marker)); }

 public:
  // Public, because the case functions in LengthBounds reach these through a NoiseChannel
  // reference, which a derived test class may not do with protected members.
  std::optional<TargetChannel> target;
  std::optional<IssuerChannel> issuer;
};

TEST_F(NoiseChannel, LengthBounds) {
  struct Case {
    std::string name;
    std::function<zb::Result<std::size_t>(NoiseChannel&)> run;
    std::string expected;  // the error, or the length of the result
  };
  const auto encrypt = [](std::size_t size) {
    return [size](NoiseChannel& t) -> zb::Result<std::size_t> {
      auto out = issuer_channel_encrypt(*t.issuer, Bytes(size, 7));
      if (!out) return std::unexpected(out.error());
      return out->size();
    };
  };
  // A genuine ciphertext is sealed from size - 16 bytes, the tag making up the rest, so size must
  // be above 16. Otherwise the bytes are filler that no key has sealed.
  const auto decrypt = [](std::size_t size, bool genuine) {
    return [size, genuine](NoiseChannel& t) -> zb::Result<std::size_t> {
      Bytes ciphertext(size, 9);
      if (genuine) ciphertext = *issuer_channel_encrypt(*t.issuer, Bytes(size - 16, 7));
      auto out = target_channel_decrypt(*t.target, ciphertext);
      if (!out) return std::unexpected(out.error());
      return out->size();
    };
  };
  // Sealing adds 16 bytes: 1 becomes 17, and 65,519 becomes 65,535, the longest Noise message. The
  // 40 filler bytes are within the bounds, so they get as far as the cipher and fail there.
  const std::vector<Case> cases = {
      {"encrypt nothing", encrypt(0), "invalid Noise transport plaintext length"},
      {"encrypt one byte", encrypt(1), "17"},
      {"encrypt 65,519 bytes", encrypt(65519), "65535"},
      {"encrypt 65,520 bytes", encrypt(65520), "invalid Noise transport plaintext length"},
      {"decrypt 16 bytes", decrypt(16, false), "invalid Noise transport ciphertext length"},
      {"decrypt 17 bytes", decrypt(17, true), "1"},
      {"decrypt 65,535 bytes", decrypt(65535, true), "65519"},
      {"decrypt 65,536 bytes", decrypt(65536, false), "invalid Noise transport ciphertext length"},
      {"decrypt noise", decrypt(40, false), "Noise decryption failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh channels for each case. An encrypt case moves the issuer's nonce without the target
    // decrypting anything, so a later genuine message would not open on the old pair.
    SetUp();
    auto result = c.run(*this);
    EXPECT_EQ(result ? std::to_string(*result) : result.error().to_string(), c.expected);
  }
}

TEST_F(NoiseChannel, EachMessageDecryptsOnceAndInOrder) {
  // Sealed in this order at nonces 0, 1 and 2.
  const Bytes first = seal_for_target(1);
  const Bytes second = seal_for_target(2);
  const Bytes third = seal_for_target(3);
  ASSERT_TRUE(target_channel_decrypt(*target, first));
  // The target now expects nonce 1, so neither the repeated message from nonce 0 nor the third
  // from nonce 2 opens.
  EXPECT_EQ(outcome(target_channel_decrypt(*target, first)), "Noise decryption failed");
  EXPECT_EQ(outcome(target_channel_decrypt(*target, third)), "Noise decryption failed");
  // The failures moved no nonce: the genuine next message still opens, and then the third.
  auto opened = target_channel_decrypt(*target, second);
  ASSERT_TRUE(opened);
  // The marker shows that it was the second message that opened.
  EXPECT_EQ((*opened)[0], 2);
  EXPECT_TRUE(target_channel_decrypt(*target, third));
  // The other direction counts on its own.
  auto reply = target_channel_encrypt(*target, Bytes(5, 4));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(issuer_channel_decrypt(*issuer, *reply));
  // The issuer's receiving nonce has moved on to 1, so the same reply is refused in this direction
  // too.
  EXPECT_EQ(outcome(issuer_channel_decrypt(*issuer, *reply)), "Noise decryption failed");
}

}  // namespace
