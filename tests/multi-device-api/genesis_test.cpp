// Submitting an account's genesis: what is refused before sending, the body, and the checks
// that the server recorded exactly this genesis.

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/store/trust_storage.hpp"

namespace md_api_test {
namespace {

namespace md = zb::multi_device;
using chain_test::ChainBuilder;
using chain_test::TestDevice;
using zb::device_trust::SignedTransition;

using chain_test::A;
using chain_test::B;
using chain_test::kAccount;

SignedTransition genesis_of(const TestDevice& device) {
  // Returned by value, so the transition is copied out before the temporary builder is destroyed.
  // The account is the same for every device, so two results differ by who acted.
  return ChainBuilder(kAccount).genesis(device).chain()[0];
}

// The head is passed as text and not as bytes, so a row can send one that is padded or too short.
std::string reply_json(const zb::Uuid& account, std::uint64_t sequence, std::string_view head,
                       std::uint64_t epoch) {
  return fmt::format(
      R"({{"account_id":"{}","trust":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}}}})",
      account.to_string(), sequence, head, epoch);
}

TEST(AccountTrustGenesis, RefusedBeforeAnythingIsSent) {
  // The rows separate the two checks. B's genesis is properly signed, but the client is A; the
  // admit is A's own but has the wrong kind; the corrupted one is A's genesis and so gets as far
  // as the signature check.
  const struct {
    std::string name;
    SignedTransition genesis;
    std::string error;
  } cases[] = {
      {"acted by another device", genesis_of(B), "genesis is not bound to the current device"},
      {"an admit instead of a genesis", ChainBuilder(kAccount).genesis(A).admit(A, B).chain()[1],
       "genesis is not bound to the current device"},
      {"a broken signature", ChainBuilder(kAccount).genesis(A).corrupt_last_signature().chain()[0],
       "invalid local genesis signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted "{}" is no usable reply, so a request that did go out would end in a different
    // error. The connection count below shows directly that none was made.
    ApiFixture fixture(http_response(200, "{}"), A.id);
    auto summary = fixture.run(md::create_account_trust_genesis(fixture.client(), c.genesis, "Desk", "windows"));
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().outermost_phrase(), c.error);
    EXPECT_EQ(fixture.server().connections(), 0);
  }
}

TEST(AccountTrustGenesis, TheBodyCarriesTheTransitionAndCleanLabels) {
  const SignedTransition genesis = genesis_of(A);
  // The name is cut from 100 letters to 80. The platform first shrinks to "my os" plus 40 letters,
  // 45 characters in all, and is then cut to 32, which leaves 5 + 27.
  auto body = md::genesis_request(A.id, genesis, std::string(100, 'n') + "\t", "  my\n  os" + std::string(40, 'p'));
  ASSERT_TRUE(body) << body.error().to_string();
  // Comparing the whole text fixes the order of the fields as well as their values.
  const std::string expected = fmt::format(
      R"({{"idempotency_key":"{}","transition_body":"{}","transition_signature":"{}","name":"{}","platform":"{}"}})",
      genesis.transition.idempotency_key.to_string(),
      b64(zb::device_trust::encode_trust_transition(genesis.transition)), b64(genesis.signature),
      std::string(80, 'n'), "my os" + std::string(27, 'p'));
  EXPECT_EQ(zb::wire::write_trust_genesis_request(*body), expected);
}

TEST(AccountTrustGenesis, TheReplyMustNameThisGenesisAsTheHead) {
  const SignedTransition genesis = genesis_of(A);
  // The raw bytes are kept next to their text form because one row encodes only the first 31 of
  // them.
  const auto head_bytes = chain_test::hand_transition_hash(genesis);
  const std::string head = b64(head_bytes);
  const zb::Uuid other_account = chain_test::uuid_filled(0xA1);
  // Each refused reply departs from the accepted one in a single point. A head that is padded or
  // has 31 bytes fails while it is decoded, with its own error, before it can be compared with
  // this genesis.
  const struct {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"this genesis", reply_json(kAccount, 1, head, 0), ""},
      {"another account", reply_json(other_account, 1, head, 0), "account trust genesis response mismatch"},
      {"sequence 2", reply_json(kAccount, 2, head, 0), "account trust genesis response mismatch"},
      {"epoch 1", reply_json(kAccount, 1, head, 1), "account trust genesis response mismatch"},
      {"head of another genesis", reply_json(kAccount, 1, b64(chain_test::hand_transition_hash(genesis_of(B))), 0),
       "account trust genesis response mismatch"},
      {"head with padding", reply_json(kAccount, 1, head + "=", 0), "invalid unpadded base64url"},
      {"head of 31 bytes", reply_json(kAccount, 1, b64(std::span(head_bytes).first(31)), 0), "non-canonical binary field"},
      {"no trust summary", fmt::format(R"({{"account_id":"{}"}})", kAccount.to_string()),
       "decode account trust genesis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture fixture(http_response(200, c.body), A.id);
    auto summary = fixture.run(md::create_account_trust_genesis(fixture.client(), genesis, "Desk", "windows"));
    // Checked before the outcome is looked at, so the refused replies also show that exactly one
    // request was sent and not repeated.
    const auto requests = fixture.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(request_line(requests[0]), "POST /v2/account/trust/genesis HTTP/1.1");
    EXPECT_TRUE(has_header_line(requests[0], "Authorization: Bearer tok"));
    EXPECT_TRUE(has_header_line(requests[0], "Content-Type: application/json")) << requests[0];
    // The genesis call pins nothing; the refresh after it does.
    EXPECT_EQ(zb::store::load_trust_checkpoint(fixture.store()).value(), std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().outermost_phrase(), c.error) << summary.error().to_string();
      continue;
    }
    ASSERT_TRUE(summary) << summary.error().to_string();
    // The summary keeps the head in its base64url text form, so it is compared with the text and
    // not with the bytes.
    EXPECT_EQ(summary->head_hash, head);
    EXPECT_EQ(summary->sequence, 1u);
    EXPECT_EQ(summary->revocation_epoch, 0u);
  }
}

// The outer phrase names the step that failed and the cause carries the status code. The server's
// own error text appears in neither.
TEST(AccountTrustGenesis, ARefusedStatusIsNamed) {
  ApiFixture fixture(http_response(409, R"({"error":"exists"})"), A.id);
  auto summary = fixture.run(md::create_account_trust_genesis(fixture.client(), genesis_of(A), "Desk", "windows"));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().outermost_phrase(), "account trust genesis rejected");
  EXPECT_EQ(summary.error().cause(), "HTTP status 409");
}

}  // namespace
}  // namespace md_api_test
