// The devserver's messaging endpoints: key bundle uploads, conversation creation and listing,
// delivery rosters and event submission, with their statuses and the shapes the client reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/messaging_api.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// No device or conversation is ever created under this id, so a lookup by it expects 404 while its
// well-formed text still passes UUID parsing. The key upload test also binds a foreign bundle to
// it.
const Uuid kUnknown = Uuid::parse("0e0e0e0e-0000-4000-8000-000000000001").value();
// A fixed client event id, so that posting with it twice counts as a repeat. EventStatuses numbers
// its own events from 101 and does not use this one.
const Uuid kEvent = Uuid::parse("e0000000-0000-4000-8000-000000000001").value();

std::string roster_path(const Uuid& conversation) {
  return "/v2/conversations/" + conversation.to_string() + "/delivery-roster";
}

// Every test gets its own server process and three devices on three separate accounts, each with
// its trust chain started and its keys uploaded. No state passes from one test to the next, so
// tests may count conversations and stream entries exactly.
class MessagingEndpoints : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, which is why the tests dereference
  // `server`, `alice`, `bob` and `carol` without checking them.
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    // The loop goes over pointers because the optionals themselves have to be filled; a loop over
    // values would fill copies.
    for (std::optional<MessagingDevice>* device : {&alice, &bob, &carol}) {
      auto ready = ready_device(*server, random);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
  }

  // Gives the status alone, or 0 when no reply came. No HTTP status is 0, so the caller's
  // comparison fails as well. The streamed error text is evaluated only when the expectation
  // fails, so error() is not called on a good reply.
  unsigned status_of(Result<net::HttpResponse> reply) {
    EXPECT_TRUE(reply) << reply.error().to_string();
    return reply ? reply->status : 0;
  }

  // The stream of `device` as the test hook reads it.
  wire::SyncV2Response stream_of(const MessagingDevice& device) {
    // This route needs the server to run with test_hooks set, as SetUp starts it. If the request
    // or the parse fails, the failure is recorded and an empty page comes back, so a caller that
    // expects an empty stream still ends in a failed test.
    auto reply = get(*server, "/test-hooks/devices/" + device.session.device_id.to_string() + "/stream");
    EXPECT_TRUE(reply && reply->status == 200);
    auto page = wire::read<wire::SyncV2Response>(reply ? reply->body : "");
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? *page : wire::SyncV2Response{};
  }

  // The account's trust head as the trust endpoint reports it.
  wire::TrustResponse trust_of(const MessagingDevice& device) {
    // The request names no account: the bearer token decides whose trust state is answered, so the
    // roster test can ask for each account with that account's own device.
    auto reply = get(*server, "/v2/account/trust?after_sequence=0", device.session.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    auto trust = wire::read<wire::TrustResponse>(reply ? reply->body : "");
    EXPECT_TRUE(trust);
    return trust ? *trust : wire::TrustResponse{};
  }

  // The text a roster should hold for this device, computed from its local state and not from
  // anything the server sent. It is the binary encoding in unpadded base64url, a different form
  // from the JSON text that the upload carries.
  static std::string bundle_text(const MessagingDevice& device) {
    return base64_encode(
        device_trust::encode_device_bundle(crypto::local_identity_keys(device.state).value()),
        Base64::url_unpadded);
  }

  // One generator serves the whole test, so each new identity continues the sequence where the
  // last one left off. A draw added early in a test changes the keys of the devices made after it.
  SeededRandom random{11};
  std::unique_ptr<DevserverProcess> server;
  std::optional<MessagingDevice> alice, bob, carol;
};

// The cases run in order against one server and one device. The refusals come first, so the 204
// near the end also shows that a refused upload does not block a correct one, and the last case
// shows that uploading the same bundle again is accepted.
TEST_F(MessagingEndpoints, KeyUploadsAreCheckedBeforeTheyAreKept) {
  auto fresh = new_device(*server, random);
  ASSERT_TRUE(fresh);
  // This bundle is properly generated but made for another device id. Uploaded to the path of
  // `fresh` with its token, it can fail only on the binding between bundle and device.
  auto stranger = crypto::generate_device_key_bundle(kUnknown, random);
  ASSERT_TRUE(stranger);
  // The bundle with the first character of its signature changed.
  std::string forged_text = crypto::encode_public_key_bundle(fresh->state);
  // The marker is 13 characters long, and its length added to the found position gives the first
  // character of the value. The check for npos matters: npos plus 13 would wrap round to index 12
  // and change some other character of the bundle.
  const std::size_t signature = forged_text.find(R"("signature":")");
  ASSERT_NE(signature, std::string::npos);
  char& first = forged_text[signature + std::string_view(R"("signature":")").size()];
  // An A becomes B and anything else becomes A, so the character is sure to differ. Both letters
  // belong to the base64 alphabets, so the text stays well formed and the refusal comes from the
  // signature check, not from parsing.
  first = first == 'A' ? 'B' : 'A';
  const std::string forged = key_upload_body(forged_text);

  const std::string own_path = "/v1/devices/" + fresh->session.device_id.to_string() + "/keys";
  // `reason` has a default so that a case may leave it out. An empty reason is a substring of
  // every body, so such a case checks the status alone.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::optional<std::string> bearer;
    unsigned status;
    std::string reason = {};  // in the refusal's text
  };
  const std::string token = fresh->session.access_token;
  const std::vector<Case> cases = {
      {"no_bearer", own_path, key_upload_body(fresh->state), std::nullopt, 401},
      {"another_devices_path", "/v1/devices/" + alice->session.device_id.to_string() + "/keys",
       key_upload_body(fresh->state), token, 403},
      {"bundle_of_another_device", own_path, key_upload_body(*stranger), token, 400,
       "binding mismatch"},
      {"broken_signature", own_path, forged, token, 400, "signature verification failed"},
      {"bundle_as_a_string", own_path, R"({"key_bundle":"{}"})", token, 400},
      {"not_json", own_path, "[1,2", token, 400},
      {"own_bundle", own_path, key_upload_body(fresh->state), token, 204},
      {"again", own_path, key_upload_body(fresh->state), token, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(*server, {net::HttpMethod::put, c.path, c.body, c.bearer, {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr(c.reason));
  }
}

// The expected members are the named devices in the order of the request, followed by the creator.
// Carol is named before Bob in the group case to show that the server keeps the request's order
// and does not sort.
TEST_F(MessagingEndpoints, ConversationsNameTheirMembersAndTheCreatorsDevices) {
  const Uuid a = alice->session.device_id, b = bob->session.device_id, c = carol->session.device_id;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> bearer;
    unsigned status;
    std::vector<Uuid> members;  // of a created conversation
  };
  const std::string token = alice->session.access_token;
  // A group title holds at most 128 bytes, as the client stores it.
  const std::string longest_title(128, 'T');
  // The three cases that succeed come first, because the listing below takes them as created[0] to
  // created[2]. The first two name the same pair of devices and both expect 201: a second direct
  // conversation is a new one, not the old one returned.
  const std::vector<Case> cases = {
      {"direct", conversation_body("direct", {b}, std::nullopt), token, 201, {b, a}},
      {"direct_title_stays_local", conversation_body("direct", {b}, "Bob"), token, 201, {b, a}},
      {"group", conversation_body("group", {c, b}, longest_title), token, 201, {c, b, a}},
      {"title_of_129_bytes", conversation_body("group", {b}, longest_title + "T"), token, 400, {}},
      {"no_bearer", conversation_body("direct", {b}, std::nullopt), std::nullopt, 401, {}},
      {"direct_with_two", conversation_body("direct", {b, c}, std::nullopt), token, 400, {}},
      {"group_without_title", conversation_body("group", {b}, std::nullopt), token, 400, {}},
      // The client's white-space rule: Unicode White_Space, not only ASCII blanks.
      {"group_titled_with_white_space_only",
       conversation_body("group", {b}, "\u3000\u00A0\u2028 \\t"), token, 400, {}},
      {"group_without_members", conversation_body("group", {}, "Team"), token, 400, {}},
      {"own_device_named", conversation_body("group", {a, b}, "Team"), token, 400, {}},
      {"device_named_twice", conversation_body("group", {b, b}, "Team"), token, 400, {}},
      {"unknown_kind", conversation_body("channel", {b}, "Team"), token, 400, {}},
      {"unknown_device", conversation_body("direct", {kUnknown}, std::nullopt), token, 404, {}},
  };
  std::vector<Uuid> created;
  // Inside this loop `c` is the case and hides the device id `c` of Carol from the top of the
  // test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(*server, "/v2/conversations", c.body, c.bearer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // A refusal has no conversation to read, so only its status is checked. That it left nothing
    // behind shows later, when the lists hold exactly the three created conversations.
    if (c.status != 201) continue;
    auto conversation = wire::read<wire::CreateConversationResponse>(reply->body);
    ASSERT_TRUE(conversation) << conversation.error().to_string();
    EXPECT_EQ(conversation->conversation.member_device_ids, c.members);
    // The minute of tolerance leaves room for a slow run but still catches a time given in seconds
    // or counted from another start. Current times in milliseconds lie far below 2^53, so the
    // conversion to double loses nothing.
    EXPECT_NEAR(static_cast<double>(conversation->conversation.created_at.unix_ms()),
                static_cast<double>(now_ms()), 60'000.0);
    created.push_back(conversation->conversation.id);
  }
  // Guards the indexing below: with fewer than three created conversations, created[2] would be
  // out of bounds.
  ASSERT_EQ(created.size(), 3u);

  // Each member lists the conversations it is in, in creation order; the group keeps its
  // title, the direct chats have none.
  const auto listed = [&](const MessagingDevice& device) {
    auto reply = get(*server, "/v2/conversations", device.session.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    auto list = wire::read<wire::V2ConversationsResponse>(reply ? reply->body : "");
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::pair<Uuid, std::optional<std::string>>> out;
    // When the list could not be read, the loop runs over an empty vector. The conditional yields
    // a temporary vector, which the range-for keeps alive until the loop ends.
    for (const auto& conversation : list ? list->conversations : std::vector<wire::V2Conversation>{}) {
      out.emplace_back(conversation.conversation_id, conversation.title);
    }
    return out;
  };
  // The second direct conversation was sent with a title, yet it is expected to list none: the
  // server accepts the title of a direct chat with 201 but does not hand it on to the members.
  const std::pair<Uuid, std::optional<std::string>> direct1{created[0], std::nullopt},
      direct2{created[1], std::nullopt}, group{created[2], longest_title};
  EXPECT_THAT(listed(*alice), ElementsAre(direct1, direct2, group));
  EXPECT_THAT(listed(*bob), ElementsAre(direct1, direct2, group));
  EXPECT_THAT(listed(*carol), ElementsAre(group));
  EXPECT_EQ(status_of(get(*server, "/v2/conversations")), 401u);
}

// Checks which devices of an account become members without being named. Each account gets a
// second device, but only Bob's uploads its keys before the first conversation is created, so the
// two differ in just the condition under test.
TEST_F(MessagingEndpoints, MembershipFollowsTheAccountOnceADeviceHasPublishedItsKeys) {
  // The account_id query puts the new device on the account of `first`. It has an identity but no
  // uploaded keys, and the account's chain already exists from SetUp, so uploading the keys is the
  // one step left.
  const auto second_of = [&](const MessagingDevice& first) {
    auto device =
        new_device(*server, random, "?account_id=" + first.session.account_id.to_string());
    EXPECT_TRUE(device) << device.error().to_string();
    return std::move(device.value());
  };
  const MessagingDevice alice2 = second_of(*alice);
  const MessagingDevice bob2 = second_of(*bob);
  ASSERT_TRUE(upload_keys(*server, bob2));
  const Uuid a = alice->session.device_id, b = bob->session.device_id;
  // Reads the members from Alice's own list, so it works only for conversations that Alice is in.
  // Any other id gives an empty vector, which fails the comparisons below.
  const auto members_of = [&](const Uuid& conversation) {
    auto reply = get(*server, "/v2/conversations", alice->session.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    const auto list = wire::read<wire::V2ConversationsResponse>(reply->body).value();
    const auto found =
        std::ranges::find(list.conversations, conversation, &wire::V2Conversation::conversation_id);
    return found == list.conversations.end() ? std::vector<Uuid>{} : found->member_device_ids;
  };
  // Counts from the asking device's side, which shows that a device named in the member list can
  // also see the conversation itself.
  const auto listed_by = [&](const MessagingDevice& device) {
    auto reply = get(*server, "/v2/conversations", device.session.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    return wire::read<wire::V2ConversationsResponse>(reply->body).value().conversations.size();
  };

  // Created before alice2 has keys: bob's second device is in, alice's is not.
  auto before = create_conversation(*server, *alice, "direct", {b});
  ASSERT_TRUE(before) << before.error().to_string();
  // The named device comes first, then the creator, then the device added through its account.
  EXPECT_THAT(members_of(*before), ElementsAre(b, a, bob2.session.device_id));
  EXPECT_EQ(listed_by(alice2), 0u);

  // Its first bundle brings alice2 into every conversation of its account, once.
  ASSERT_TRUE(upload_keys(*server, alice2));
  ASSERT_TRUE(upload_keys(*server, alice2));
  // ElementsAre demands exactly these four, so a second entry for alice2 from the repeated upload
  // would fail. The late device goes to the end and the earlier members keep their places.
  EXPECT_THAT(members_of(*before),
              ElementsAre(b, a, bob2.session.device_id, alice2.session.device_id));
  EXPECT_EQ(listed_by(alice2), 1u);
  // Carol's conversations with another account are not alice's.
  ASSERT_TRUE(create_conversation(*server, *carol, "direct", {b}));
  EXPECT_EQ(listed_by(alice2), 1u);

  // Created afterwards: every device with keys of both accounts, the creator's own included.
  auto after = create_conversation(*server, *bob, "direct", {a});
  ASSERT_TRUE(after) << after.error().to_string();
  // The named device and the creator lead again. Of the added devices bob2 stands before alice2,
  // although Alice's account is the one named in the request.
  EXPECT_THAT(members_of(*after),
              ElementsAre(a, b, bob2.session.device_id, alice2.session.device_id));
}

// Compares the roster with two sources apart from it: the trust endpoint for the boundaries and
// the devices' local state for the bundles. The members are named as Carol, then Bob, with Alice
// added as creator, which fixes the account order expected below.
TEST_F(MessagingEndpoints, TheRosterCarriesEachAccountsHeadAndEachDevicesBundle) {
  auto group = create_conversation(*server, *alice, "group",
                                   {carol->session.device_id, bob->session.device_id}, "Team");
  ASSERT_TRUE(group) << group.error().to_string();
  auto reply = get(*server, roster_path(*group), bob->session.access_token);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;

  // The client's own checks accept it.
  auto verified = delivery::verify_delivery_roster(reply->body, *group, bob->session.device_id);
  ASSERT_TRUE(verified) << verified.error().to_string();
  auto roster = wire::read<wire::DeliveryRoster>(reply->body);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->conversation_id, *group);
  // Must hold before the loop, which indexes the accounts by position.
  ASSERT_EQ(roster->accounts.size(), 3u);
  // Accounts in the order of their first member; each boundary is the account's trust head.
  const std::vector<const MessagingDevice*> order = {&*carol, &*bob, &*alice};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    const wire::DeliveryAccount& account = roster->accounts[i];
    // Fetched with the account's own token, since each account's head can be read only as that
    // account.
    const wire::TrustResponse trust = trust_of(*order[i]);
    EXPECT_EQ(account.account_id, order[i]->session.account_id);
    EXPECT_EQ(account.boundary.sequence, trust.sequence);
    EXPECT_EQ(account.boundary.head_hash, trust.head_hash);
    EXPECT_EQ(account.boundary.revocation_epoch, trust.revocation_epoch);
    ASSERT_EQ(account.devices.size(), 1u);
    EXPECT_EQ(account.devices[0].device_id, order[i]->session.device_id);
    EXPECT_EQ(account.devices[0].key_bundle, bundle_text(*order[i]));
    auto decoded = base64_decode(account.devices[0].key_bundle, Base64::url_unpadded);
    ASSERT_TRUE(decoded);
    // 114 bytes divide evenly into 38 groups of three, so the text has 152 characters and would
    // need no padding in any case.
    EXPECT_EQ(decoded->size(), 114u);
  }
}

// Two members are built that each lack just one thing a roster needs, so each 409 has a single
// cause. Creating a conversation with them still succeeds: the missing keys or chain matter only
// when the roster is fetched.
TEST_F(MessagingEndpoints, RosterStatuses) {
  auto direct = create_conversation(*server, *alice, "direct", {bob->session.device_id});
  ASSERT_TRUE(direct);
  // A member that never published its keys, and one whose account has no chain.
  auto silent = new_device(*server, random);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(start_trust_chain(*server, *silent, random));
  auto unchained = new_device(*server, random);
  ASSERT_TRUE(unchained);
  ASSERT_TRUE(upload_keys(*server, *unchained));
  auto without_keys = create_conversation(*server, *alice, "direct", {silent->session.device_id});
  auto without_chain = create_conversation(*server, *alice, "direct", {unchained->session.device_id});
  ASSERT_TRUE(without_keys && without_chain);

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> bearer;
    unsigned status;
  };
  // The two bad ids differ on purpose: 7 is not a UUID and gives 400, while kUnknown is well
  // formed and gives 404. Carol has keys and a chain, so her 403 comes from not being a member.
  const std::vector<Case> cases = {
      {"member", roster_path(*direct), alice->session.access_token, 200},
      {"no_bearer", roster_path(*direct), std::nullopt, 401},
      {"not_a_member", roster_path(*direct), carol->session.access_token, 403},
      {"unknown_conversation", roster_path(kUnknown), alice->session.access_token, 404},
      {"not_a_uuid", "/v2/conversations/7/delivery-roster", alice->session.access_token, 400},
      {"member_without_keys", roster_path(*without_keys), alice->session.access_token, 409},
      {"member_without_chain", roster_path(*without_chain), alice->session.access_token, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(get(*server, c.path, c.bearer)), c.status);
  }
}

TEST_F(MessagingEndpoints, AnEventReachesEveryRecipientsStreamOnce) {
  auto group = create_conversation(*server, *alice, "group",
                                   {bob->session.device_id, carol->session.device_id}, "Team");
  ASSERT_TRUE(group);
  // The sender has to fetch the boundaries first, because an event is accepted only with the
  // current head of every account in the conversation.
  auto rosters = current_rosters(*server, *alice, *group);
  ASSERT_TRUE(rosters) << rosters.error().to_string();
  // Each recipient gets a different ciphertext, so envelopes delivered to the wrong device would
  // show. The sender has no envelope of its own.
  const std::string body =
      event_body(kEvent, *group,
                 {{bob->session.device_id, "Ym9i"}, {carol->session.device_id, "Y2Fyb2w"}},
                 rosters_json(*rosters));
  auto first = post(*server, "/v2/events", body, alice->session.access_token);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u) << first->body;
  auto accepted = wire::read<wire::SendV2EventResponse>(first->body);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_FALSE(accepted->duplicate);
  EXPECT_EQ(accepted->event_order, 1u);
  // Three boundaries for two recipients: the sender's account is counted too.
  ASSERT_EQ(accepted->rosters.size(), 3u);

  // The same event again is recognised: the first answer with `duplicate` set, no new entry.
  auto again = post(*server, "/v2/events", body, alice->session.access_token);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200u) << again->body;
  auto repeated = wire::read<wire::SendV2EventResponse>(again->body);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->duplicate);
  // A new sequence number here would mean that the event had been stored a second time.
  EXPECT_EQ(repeated->server_sequence, accepted->server_sequence);
  EXPECT_EQ(repeated->event_order, accepted->event_order);
  EXPECT_EQ(repeated->rosters, accepted->rosters);

  // The body was posted twice, yet each stream must hold exactly one entry. Both recipients see
  // the same server_sequence, the one the sender was given, but each sees only its own ciphertext.
  for (const auto& [device, ciphertext] :
       {std::pair{&*bob, "Ym9i"}, std::pair{&*carol, "Y2Fyb2w"}}) {
    const wire::SyncV2Response stream = stream_of(*device);
    ASSERT_EQ(stream.events.size(), 1u);
    const wire::SyncV2Event& event = stream.events[0];
    EXPECT_EQ(event.server_sequence, accepted->server_sequence);
    EXPECT_EQ(event.event_order, 1u);
    EXPECT_EQ(event.conversation_id, *group);
    EXPECT_EQ(event.sender_device_id, alice->session.device_id);
    EXPECT_EQ(event.client_event_id, kEvent);
    EXPECT_EQ(event.event_kind, "message.olm.v1");
    EXPECT_EQ(event.ciphertext, ciphertext);
  }
  EXPECT_TRUE(stream_of(*alice).events.empty());
}

// The id is reused in three submissions: accepted, refused in another conversation, then repeated
// in the first. The last step shows that the refusal did not disturb the record of the accepted
// event.
TEST_F(MessagingEndpoints, AClientEventIdIsARepeatOnlyWithinItsConversation) {
  auto with_bob = create_conversation(*server, *alice, "direct", {bob->session.device_id});
  auto with_carol = create_conversation(*server, *alice, "direct", {carol->session.device_id});
  ASSERT_TRUE(with_bob && with_carol);
  // Every call uses kEvent and fetches the boundaries anew, so a refusal cannot come from a stale
  // roster. If the fetch fails, the failure is recorded and the event goes out with no boundaries.
  const auto submit = [&](const Uuid& conversation, const Uuid& recipient) {
    auto rosters = current_rosters(*server, *alice, conversation);
    EXPECT_TRUE(rosters) << rosters.error().to_string();
    const std::string body = event_body(kEvent, conversation, {{recipient, "aGk"}},
                                        rosters_json(rosters.value_or(std::vector<wire::V2EventRoster>{})));
    return post(*server, "/v2/events", body, alice->session.access_token);
  };
  auto first = submit(*with_bob, bob->session.device_id);
  ASSERT_TRUE(first && first->status == 200u) << (first ? first->body : first.error().to_string());
  auto accepted = wire::read<wire::SendV2EventResponse>(first->body);
  ASSERT_TRUE(accepted);

  // The same id in another conversation is no repeat: it is refused, and nothing is delivered.
  auto elsewhere = submit(*with_carol, carol->session.device_id);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 409u) << elsewhere->body;
  // A stale roster is also answered with 409, so the text is needed to tell the two refusals
  // apart.
  EXPECT_THAT(elsewhere->body, HasSubstr("another conversation"));
  EXPECT_TRUE(stream_of(*carol).events.empty());

  // The retry in its own conversation still answers as the first submission.
  auto retried = submit(*with_bob, bob->session.device_id);
  ASSERT_TRUE(retried && retried->status == 200u);
  auto repeated = wire::read<wire::SendV2EventResponse>(retried->body);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->duplicate);
  EXPECT_EQ(repeated->server_sequence, accepted->server_sequence);
  EXPECT_EQ(stream_of(*bob).events.size(), 1u);
}

// Malformed bodies expect 400, while well-formed ones that do not match the conversation's present
// state expect 409. A recipient named twice counts as malformed, but a missing or extra recipient
// is a mismatch.
TEST_F(MessagingEndpoints, EventStatuses) {
  auto direct = create_conversation(*server, *alice, "direct", {bob->session.device_id});
  ASSERT_TRUE(direct);
  auto roster = current_rosters(*server, *alice, *direct);
  ASSERT_TRUE(roster) << roster.error().to_string();
  const auto rosters = std::optional<std::string>(rosters_json(*roster));
  // One account's head moved on, or named with another hash.
  const auto edited = [&](auto edit) {
    std::vector<wire::V2EventRoster> changed = *roster;
    edit(changed.front());
    return rosters_json(changed);
  };
  // The sequence is one ahead of the server's, not behind it, so the boundary has to match exactly
  // and a higher number does not pass.
  const std::string later = edited([](wire::V2EventRoster& r) { r.sequence += 1; });
  const std::string other_head = edited([](wire::V2EventRoster& r) {
    // 32 bytes encode to 43 characters without padding. The value is well-formed base64url, so the
    // expected 409 is about the hash being a different one.
    r.head_hash = base64_encode(Bytes(32, 0x42), Base64::url_unpadded);
  });
  const Uuid b = bob->session.device_id;
  const std::vector<TestEnvelope> to_bob = {{b, "Ym9i"}};
  const std::string token = alice->session.access_token;
  int next_event = 100;
  // Gives each body an id of its own, the first ending in 000000000101. With a shared id, the
  // cases after the accepted one could be answered as repeats and not on their own merits.
  const auto body = [&](const Uuid& conversation, const std::vector<TestEnvelope>& envelopes,
                        const std::string& boundaries, std::string_view kind = "message.olm.v1") {
    const Uuid id = Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", ++next_event)).value();
    return event_body(id, conversation, envelopes, boundaries, kind);
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> bearer;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"current_roster", body(*direct, to_bob, *rosters), token, 200},
      {"no_bearer", body(*direct, to_bob, *rosters), std::nullopt, 401},
      {"not_a_member", body(*direct, to_bob, *rosters), carol->session.access_token, 403},
      {"unknown_conversation", body(kUnknown, to_bob, *rosters), token, 404},
      {"stale_sequence", body(*direct, to_bob, later), token, 409},
      {"stale_head", body(*direct, to_bob, other_head), token, 409},
      {"boundaries_missing", body(*direct, to_bob, "[]"), token, 409},
      {"recipient_missing", body(*direct, {}, *rosters), token, 409},
      {"extra_recipient", body(*direct, {{b, "Ym9i"}, {carol->session.device_id, "eA"}}, *rosters),
       token, 409},
      {"recipient_twice", body(*direct, {{b, "Ym9i"}, {b, "eA"}}, *rosters), token, 400},
      {"padded_ciphertext", body(*direct, {{b, "Ym9i="}}, *rosters), token, 400},
      {"standard_alphabet", body(*direct, {{b, "a+/a"}}, *rosters), token, 400},
      {"group_kind", body(*direct, to_bob, *rosters, "message.olm.group.v1"), token, 400},
      {"not_json", "{", token, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(*server, "/v2/events", c.body, c.bearer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  // Only the accepted event reached the stream.
  EXPECT_EQ(stream_of(*bob).events.size(), 1u);
}

// Presence answers for the caller's own account and for the devices it shares a conversation
// with; any other device answers as an unknown one.
TEST_F(MessagingEndpoints, PresenceAnswersOnlyForAccountAndConversationPeers) {
  auto direct = create_conversation(*server, *alice, "direct", {bob->session.device_id});
  ASSERT_TRUE(direct) << direct.error().to_string();
  // This device never uploads keys, so it does not join the conversation with Bob. It is reachable
  // from Alice through the account alone, and Bob gets 404 for it.
  auto second = new_device(*server, random, "?account_id=" + alice->session.account_id.to_string());
  ASSERT_TRUE(second) << second.error().to_string();
  const auto presence_status = [&](const MessagingDevice& asker, const Uuid& device) {
    return status_of(
        get(*server, "/v2/devices/" + device.to_string() + "/presence", asker.session.access_token));
  };
  // `asker` is a reference, so the table copies no device. The devices belong to the fixture or to
  // `second`, and both outlive the table.
  struct Case {
    std::string name;
    const MessagingDevice& asker;
    Uuid device;
    unsigned status;
  };
  // Each allowed relation is asked from both sides. A stranger's device gives the same 404 as an
  // id that does not exist, so the status does not tell the asker that the device is there.
  const std::vector<Case> cases = {
      {"itself", *alice, alice->session.device_id, 200},
      {"own account, no conversation", *alice, second->session.device_id, 200},
      {"own account, asked the other way", *second, alice->session.device_id, 200},
      {"conversation peer", *alice, bob->session.device_id, 200},
      {"conversation peer, asked the other way", *bob, alice->session.device_id, 200},
      {"stranger", *alice, carol->session.device_id, 404},
      {"stranger asking", *carol, bob->session.device_id, 404},
      {"peer's other account device", *bob, second->session.device_id, 404},
      {"unknown device", *alice, kUnknown, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presence_status(c.asker, c.device), c.status);
  }
}

// A spoil plan is a test hook: a server started without --test-hooks serves the stored blob
// even when a plan lies in its data folder.
TEST_F(MessagingEndpoints, ABlobSpoilPlanIsHonouredOnlyWithTestHooks) {
  auto direct = create_conversation(*server, *alice, "direct", {bob->session.device_id});
  ASSERT_TRUE(direct) << direct.error().to_string();
  const std::string bytes = "stored ciphertext";
  // The ciphertext goes up in padded standard base64, unlike the envelopes of an event, which take
  // only the unpadded URL form. The JSON can be joined by hand because neither a UUID nor base64
  // contains a character that needs escaping.
  auto uploaded = post(*server, "/v1/blobs",
                       R"({"conversation_id":")" + direct->to_string() + R"(","ciphertext":")" +
                           base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size()),
                                         Base64::std_padded) +
                           R"("})",
                       alice->session.access_token);
  ASSERT_TRUE(uploaded && uploaded->status == 201) << (uploaded ? uploaded->body : "");
  auto blob = wire::read<wire::UploadBlobResponse>(uploaded->body);
  ASSERT_TRUE(blob) << blob.error().to_string();
  const std::string blob_path = "/v1/blobs/" + blob->blob_id.to_string();
  const std::string spoil_path = "/test-hooks/blobs/" + blob->blob_id.to_string() + "/spoil?mode=extend";
  // Has to succeed first: without a stored plan, the unchanged downloads below would prove
  // nothing.
  ASSERT_EQ(status_of(post(*server, spoil_path, "")), 200u);

  ASSERT_TRUE(server->stop());
  // Started only after the first process has stopped, on the same data folder. The blob, the plan,
  // the conversation and the sessions carry over, which is why Bob's earlier token still works.
  auto plain = DevserverProcess::start({.test_hooks = false, .data_dir = server->data_dir()});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(status_of(post(**plain, spoil_path, "")), 404u);
  // Downloads twice, so that a plan taking effect on either the first or the second request would
  // be noticed.
  for (int download = 0; download < 2; ++download) {
    auto served = get(**plain, blob_path, bob->session.access_token);
    ASSERT_TRUE(served) << served.error().to_string();
    EXPECT_EQ(served->status, 200u);
    EXPECT_EQ(served->body, bytes);
  }
}

}  // namespace
}  // namespace zb::test
