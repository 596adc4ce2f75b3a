// Revoking the linked device against the devserver: through the linking state, the revoked
// device cut off and another linked in its place; and the server's refusals of revocations it
// cannot commit, each with the client's phrase for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/device_revocation.hpp"
#include "headless_linking_fixture.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/records/devices.hpp"

namespace linking_test {
namespace {

namespace md = multi_device;

// The pointer goes into `rows`, so it holds only while that vector lives unchanged; an id that no
// row has gives null, which callers assert on before reading the row.
const wire::AccountDevice* row_of(const std::vector<wire::AccountDevice>& rows, const Uuid& id) {
  const auto found = std::ranges::find(rows, id, &wire::AccountDevice::device_id);
  return found == rows.end() ? nullptr : &*found;
}

// The helpers use ASSERT, which returns only from the helper itself, so tests wrap each call in
// ASSERT_NO_FATAL_FAILURE to stop as well. `laptop_` is null and `laptop_id_` unset until
// link_laptop has run.
class RevocationDevserverTest : public HeadlessLinkingTest {
 protected:
  // Links the laptop, whose id it keeps.
  void link_laptop() {
    laptop_ = &new_target(target_);
    ASSERT_NO_FATAL_FAILURE(link(*laptop_));
    laptop_id_ = Uuid::parse(laptop_->bridge.text(LinkText::device_id)).value();
  }

  // Deactivates `device` from the devices screen as the user does: the list first.
  void deactivate(const Uuid& device) {
    // Settled means neither of the two states of work in progress. A failed load or deactivation
    // settles too, so the wait only tells that the work has ended and the caller must check how.
    const auto settled = [&] {
      const std::string trust = issuer_->bridge.text(LinkText::device_trust_state);
      return trust != "loading" && trust != "deactivating";
    };
    issuer_->refresh_account_devices();
    ASSERT_TRUE(queue_.run_until(settled, kScreenWithin));
    // HeadlessDevice drops the call silently when consent or the state gives no order; the
    // assertion on the next line is what notices that.
    issuer_->deactivate_account_device(device.to_string());
    // run_until tests `settled` before it takes a result from the queue, so a state still at its
    // old value would end the next wait at once, with nothing applied. The worker's outcome can't
    // overtake this check, because it is applied only when this thread drains the queue.
    ASSERT_EQ(issuer_->bridge.text(LinkText::device_trust_state), "deactivating");
    ASSERT_TRUE(queue_.run_until(settled, kScreenWithin));
  }

  // A call that got no answer at all counts as 0, so a comparison with 401 fails with a readable
  // number instead of reading a missing response.
  unsigned status_of(const Result<net::HttpResponse>& response) const {
    return response ? response->status : 0;
  }

  HeadlessDevice* laptop_ = nullptr;
  Uuid laptop_id_;
};

TEST_F(RevocationDevserverTest, TheRevokedDeviceIsCutOffAndAnotherIsLinkedInItsPlace) {
  ASSERT_NO_FATAL_FAILURE(link_laptop());
  // Read while the laptop is still linked, so the tokens tried after the deactivation are ones it
  // held as an active device.
  auto laptop_session = net::load_stored_session(target_.credentials);
  ASSERT_TRUE(laptop_session) << laptop_session.error().to_string();

  ASSERT_NO_FATAL_FAILURE(deactivate(laptop_id_));
  EXPECT_EQ(issuer_->bridge.text(LinkText::device_trust_state), "verified")
      << issuer_->bridge.text(LinkText::status);
  // By now the state has moved on to verified, so the passing state can only be found in the
  // bridge's record of changes.
  EXPECT_THAT(issuer_->bridge.changes, ::testing::Contains("device_trust_state=deactivating"));
  // The gate allows every prompt, so success alone would not show that the user was asked; the
  // recorded prompt does.
  EXPECT_THAT(issuer_->gate.prompts,
              ::testing::Contains(std::string(platform::kDeactivateTrustedDevicePrompt)));
  // A revoked device keeps its row in the account's list and only its state changes, so a missing
  // row is a failure here.
  const wire::AccountDevice* revoked = row_of(issuer_->state.account_devices(), laptop_id_);
  ASSERT_NE(revoked, nullptr);
  EXPECT_EQ(revoked->state, wire::DeviceState::revoked);

  // Neither its bearer nor its refresh token work any more.
  EXPECT_EQ(status_of(test::call(*server_, {net::HttpMethod::get, "/v2/account/devices",
                                            std::nullopt, laptop_session->access_token, {}})),
            401u);
  EXPECT_EQ(status_of(test::post(*server_, "/v2/sessions/refresh",
                                 R"({"refresh_token":")" + laptop_session->refresh_token + "\"}")),
            401u);

  // One active device is left, so a new one can be linked.
  NewDevice tablet{new_device_store("tablet"), {}, SeededRandom{78}};  // an identity of its own
  HeadlessDevice& tablet_state = new_target(tablet);
  ASSERT_NO_FATAL_FAILURE(link(tablet_state, "Планшет"));
  const Uuid tablet_id = Uuid::parse(tablet_state.bridge.text(LinkText::device_id)).value();
  const wire::AccountDevice* added = row_of(issuer_->state.account_devices(), tablet_id);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->state, wire::DeviceState::active);
  // Looked up again rather than read through `revoked`: the list has gained the tablet since then,
  // and a pointer into its earlier contents may no longer hold.
  EXPECT_EQ(row_of(issuer_->state.account_devices(), laptop_id_)->state,
            wire::DeviceState::revoked);
}

// Revocation posts made by hand from this device's pinned roster and identity, each changed as
// its row says.
class RevocationRefusalTest : public RevocationDevserverTest {
 protected:
  // The defaults describe a revocation the server accepts, so a row names only what it changes
  // besides token and path. `path_device` goes into the URL alone; the signed subject is the
  // laptop in every post.
  struct Post {
    std::string token;
    Uuid path_device;
    std::uint8_t reason = md::kDeactivateReason;
    // Added to the request's expected sequence but not to the signed transition. With a pinned
    // sequence of 2 and a delta of 1 the request claims 3, while the transition still extends 2.
    std::uint64_t expected_sequence_delta = 0;
    std::optional<md::AcceptedPresenceChallenge> challenge = std::nullopt;  // none: a new one
  };

  // The checks are EXPECT because ASSERT can't be used in a function that returns a value.
  md::AcceptedPresenceChallenge new_challenge() {
    auto answer = test::call(*server_, {net::HttpMethod::post, "/v2/account/presence-challenge",
                                        "{}", session_.access_token, {}});
    EXPECT_TRUE(answer && answer->status == 200);
    auto challenge = wire::read<wire::PresenceChallenge>(answer ? answer->body : "");
    EXPECT_TRUE(challenge);
    auto accepted = md::accept_presence_challenge(*challenge, test::now_ms());
    EXPECT_TRUE(accepted) << accepted.error().to_string();
    return *accepted;
  }

  // The body of a revocation of the laptop.
  std::string body(const Post& post, md::AcceptedPresenceChallenge& used) {
    // Read from the store on each call. Nothing in these tests refreshes it after a hand-made
    // post, so bodies built after the committed one still extend the old head.
    auto roster = store::load_trust_transitions(store_);
    EXPECT_TRUE(roster && *roster);
    auto identity = read_device_identity(store_, pickle_key_, "no identity");
    EXPECT_TRUE(identity);
    // Handed back through `used`, so that a row can present the same challenge a second time.
    used = post.challenge ? *post.challenge : new_challenge();
    auto revocation = md::sign_revocation_transition(
        **roster, device_id_, laptop_id_, post.reason,
        static_cast<std::uint64_t>(test::now_ms()), identity->account, random_);
    EXPECT_TRUE(revocation) << revocation.error().to_string();
    const crypto::TrustCheckpoint& pinned = (*roster)->checkpoint;
    wire::DeviceRevocationRequest request;
    request.expected_sequence = pinned.sequence + post.expected_sequence_delta;
    request.expected_head_hash = b64(pinned.head_hash);
    request.expected_revocation_epoch = pinned.revocation_epoch;
    const Bytes encoded = device_trust::encode_trust_transition(revocation->transition);
    // The copy does not check lengths: the request's array must be at least as long as the encoded
    // transition.
    std::ranges::copy(encoded, request.revocation.encoded.begin());
    std::ranges::copy(revocation->signature, request.revocation.signature.begin());
    request.challenge_id = used.challenge_id;
    // Signed over the challenge's message, not over the transition, with the same device identity
    // that signs the transition.
    request.presence_signature =
        b64(crypto::sign_with_device_identity(*identity, used.message).value());
    return wire::write_device_revocation_request(request);
  }

  Result<net::HttpResponse> send(const std::string& token, const Uuid& path_device,
                                 std::string text) {
    // The text goes out byte for byte as given, which the rows on repeated and altered bodies
    // depend on.
    return test::call(*server_, {net::HttpMethod::post,
                                 "/v2/account/devices/" + path_device.to_string() + "/revoke",
                                 std::move(text), token, {}});
  }

  // The client's text for an answer.
  static std::string phrase_of(const Result<net::HttpResponse>& response) {
    // Uses the client's own judgement of the reply, so the test pins the words a user would get;
    // an accepted answer gives an empty string.
    auto judged = md::judge_unread_reply(response, md::SuccessRule::not_refused, kRevokeDeviceCall);
    return judged ? std::string() : judged.error().outermost_phrase();
  }
};

TEST_F(RevocationRefusalTest, TheServerCommitsOnlyARevocationOfTheCurrentHead) {
  ASSERT_NO_FATAL_FAILURE(link_laptop());
  auto other = test::mint_session(*server_);
  ASSERT_TRUE(other) << other.error().to_string();
  md::AcceptedPresenceChallenge used;
  const auto attempt = [&](const Post& post) {
    return send(post.token, post.path_device, body(post, used));
  };
  const std::string me = session_.access_token;

  // `send` is a callable so that each body is built when its row runs, not when the table is made;
  // later rows need what an earlier one has stored.
  struct Row {
    std::string name;
    std::function<Result<net::HttpResponse>()> send;
    unsigned status;
  };
  std::string committed;
  md::AcceptedPresenceChallenge committed_challenge;
  auto laptop_session = net::load_stored_session(target_.credentials).value();
  // The order matters. The first four refusals must leave the head where it was, or the fifth row
  // could not commit, and the rows after it reuse its text, its challenge or its effect on the
  // laptop.
  const std::vector<Row> rows{
      {"a moved head", [&] { return attempt({.token = me, .path_device = laptop_id_, .expected_sequence_delta = 1}); }, 409},
      {"another subject than the path's", [&] { return attempt({.token = me, .path_device = device_id_}); }, 400},
      {"another reason", [&] { return attempt({.token = me, .path_device = laptop_id_, .reason = 3}); }, 400},
      {"a bearer of another account", [&] { return attempt({.token = other->access_token, .path_device = laptop_id_}); },
       400},
      {"a revocation of the head",
       [&] {
         committed = body({.token = me, .path_device = laptop_id_}, committed_challenge);
         return send(me, laptop_id_, committed);
       },
       200},
      {"the same revocation again", [&] { return send(me, laptop_id_, committed); }, 200},
      {"its key with another body",
       [&] {
         // The replaced text is 21 characters long and gains one trailing space, so the JSON means
         // the same and the key is unchanged, yet the bytes differ. The expected 409 shows that a
         // repeat must match exactly, not just in meaning.
         std::string changed = committed;
         changed.replace(changed.find("\"reason\":\"deactivate\""), 21, "\"reason\":\"deactivate\" ");
         return send(me, laptop_id_, changed);
       },
       409},
      {"a used challenge",
       [&] { return attempt({.token = me, .path_device = laptop_id_, .challenge = committed_challenge}); }, 403},
      {"a bearer of the revoked device",
       [&] { return attempt({.token = laptop_session.access_token, .path_device = laptop_id_}); }, 401},
  };
  std::optional<std::string> first_answer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = row.send();
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, row.status) << response->body;
    // Every refusal reads the same to the client, whether its status is 400, 401, 403 or 409.
    EXPECT_EQ(phrase_of(response), row.status == 200 ? "" : "device revocation rejected");
    if (row.status == 200) {
      if (!first_answer) first_answer = response->body;
      EXPECT_EQ(response->body, *first_answer) << "a repeat gets the same answer";
    }
  }
  // Fails if no row was answered with 200, so the reading below can't run on nothing.
  ASSERT_TRUE(first_answer);
  auto value = wire::parse_value(*first_answer);
  ASSERT_TRUE(value);
  EXPECT_TRUE(wire::revocation_reply_boundary(std::move(*value)));
}

}  // namespace
}  // namespace linking_test
