// The verified delivery roster: the request, the status texts, the checks of the body and the
// shaping of the device list.

#include "delivery_test_support.hpp"
#include "net/scripted_server.hpp"
#include "zb/delivery/transport_failure.hpp"

namespace zb::delivery::testing {
namespace {

class DeliveryRosterTest : public DeliveryTest {
 protected:
  // Starts a server for this one call that gives the same reply to every request, asks for the
  // roster of conversation 1 and waits for the result. requests_ is replaced on each call, so it
  // holds only those of the last fetch.
  Result<VerifiedDeliveryRoster> fetch(const Reply& reply) {
    // Capturing by reference is enough: the server ends with this function, before reply does.
    LoopbackServer server(pki_.loopback(), [&](const ReceivedRequest&) { return reply; });
    auto roster = run(fetch_delivery_roster(api_client(server.origin()), conversation_id(1)));
    requests_ = server.requests();
    return roster;
  }

  std::vector<ReceivedRequest> requests_;
};

// 401 and 403 share a text, and statuses without a text of their own, such as 402, show their
// number. 204 counts as a success status, so its empty body fails only at decoding.
TEST_F(DeliveryRosterTest, StatusesMapToTheTextsTheUserSees) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {401, "", "authorization expired; sign in again"},
      {403, "", "authorization expired; sign in again"},
      {404, "", "conversation is no longer available"},
      {409, "", "recipient device is unavailable; ask the recipient to open or update the app"},
      {402, "", "delivery roster rejected with HTTP 402"},
      {500, "{}", "delivery roster rejected with HTTP 500"},
  };
  for (const Case& c : cases) {
    const auto roster = fetch(json_reply(c.body, c.status));
    EXPECT_EQ(error_text(roster), c.error) << c.status;
  }
  const auto empty = fetch(json_reply("", 204));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().outermost_phrase(), "decode verified delivery roster");
}

TEST_F(DeliveryRosterTest, RefusesABodyThatDoesNotAnswerForTheConversation) {
  // The fetch does not check the bundle texts, as "five-first" being accepted further down shows,
  // so any string will do here.
  const auto one_device = std::vector<std::pair<Uuid, std::string>>{{device_id(2), "AAAA"}};
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // the outermost message
  };
  // A head of 32 bytes takes 43 base64url characters. An added "=" or a "+" belongs to other forms
  // of base64 and fails the decoding; 31 and 33 bytes decode well (42 and 44 characters) and fail
  // the length check, hence the two messages.
  const std::vector<Case> cases = {
      {"not a roster", R"({"conversation_id":1})", "decode verified delivery roster"},
      {"trailing text", roster_json(conversation_id(1), {{account_id(2), 1, head_hash(1), 0, one_device}}) + "x",
       "decode verified delivery roster"},
      {"other conversation",
       roster_json(conversation_id(2), {{account_id(2), 1, head_hash(1), 0, one_device}}),
       "verified delivery roster binding mismatch"},
      {"no accounts", roster_json(conversation_id(1), {}), "verified delivery roster binding mismatch"},
      {"padded head", roster_json(conversation_id(1), {{account_id(2), 1, head_hash(1) + "=", 0, {}}}),
       "decode delivery trust head"},
      {"standard alphabet",
       roster_json(conversation_id(1), {{account_id(2), 1, "+" + head_hash(1).substr(1), 0, {}}}),
       "decode delivery trust head"},
      {"31-byte head",
       roster_json(conversation_id(1),
                   {{account_id(2), 1, base64_encode(Bytes(31, 1), Base64::url_unpadded), 0, {}}}),
       "delivery trust head has invalid length"},
      {"33-byte head",
       roster_json(conversation_id(1),
                   {{account_id(2), 1, base64_encode(Bytes(33, 1), Base64::url_unpadded), 0, {}}}),
       "delivery trust head has invalid length"},
  };
  for (const Case& c : cases) {
    const auto roster = fetch(json_reply(c.body));
    ASSERT_FALSE(roster) << c.name;
    EXPECT_EQ(roster.error().outermost_phrase(), c.error) << c.name;
  }
}

// Account 9 lists devices 5, 1 and 3, account 4 lists 5 and 2. Device 1 is this one and is
// dropped, the second 5 is ignored, and sorting leaves 2, 3, 5. The accounts stay in the server's
// order 9, 2, 4, including account 2, which has no devices.
TEST_F(DeliveryRosterTest, OrdersDevicesByIdKeepsTheFirstListingAndLeavesThisDeviceOut) {
  // Bytes of 0xfb encode to a text that begins "-_v7", so this head holds both characters in which
  // base64url differs from the standard alphabet.
  const std::string head_b = head_hash(0xfb);
  const std::string body = roster_json(
      conversation_id(1),
      {{account_id(9), 4, head_hash(0xaa), 2,
        {{device_id(5), "five-first"}, {kOwnDevice, "own"}, {device_id(3), "three"}}},
       {account_id(2), 7, head_b, 0, {}},
       {account_id(4), 1, head_hash(0x01), 1, {{device_id(5), "five-again"}, {device_id(2), "two"}}}});
  const auto roster = fetch(json_reply(body));
  ASSERT_TRUE(roster) << error_text(roster);

  const std::vector<wire::V2EventRoster> rosters = {{account_id(9), 4, head_hash(0xaa), 2},
                                                    {account_id(2), 7, head_b, 0},
                                                    {account_id(4), 1, head_hash(0x01), 1}};
  EXPECT_EQ(roster->rosters, rosters);
  const std::vector<wire::DeliveryDevice> devices = {
      {device_id(2), "two"}, {device_id(3), "three"}, {device_id(5), "five-first"}};
  EXPECT_EQ(roster->devices, devices);

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "GET");
  EXPECT_EQ(requests_[0].target,
            "/v2/conversations/c0000000-0000-4000-8000-000000000001/delivery-roster");
  EXPECT_EQ(requests_[0].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(requests_[0].body, "");
}

// The account's boundary is kept although its only device is left out. An empty device list is a
// success, not an error.
TEST_F(DeliveryRosterTest, ARosterOfOnlyThisDeviceHasNoRecipients) {
  const auto roster = fetch(json_reply(
      roster_json(conversation_id(1), {{kOwnAccount, 1, head_hash(3), 0, {{kOwnDevice, "own"}}}})));
  ASSERT_TRUE(roster) << error_text(roster);
  EXPECT_EQ(roster->rosters.size(), 1u);
  EXPECT_TRUE(roster->devices.empty());
}

// Only a time-out or a failed connection count as offline; a status text never does.
TEST_F(DeliveryRosterTest, TransportFailuresAreToldApart) {
  // Has to stay alive until the loop ends, or the time-out case could be refused like the first
  // one.
  test::ScriptedServer silent(test::Script{});  // accepts TCP, never speaks TLS
  struct Case {
    std::string origin;
    TransportFailure kind;
  };
  const std::vector<Case> cases = {
      {refused_origin(), TransportFailure::connect},
      {silent.url("127.0.0.1", ""), TransportFailure::timeout},
  };
  for (const Case& c : cases) {
    // Calls the fetch directly, since the fixture's fetch would start a server that answers. The
    // short client time-outs keep the silent case brief.
    const auto roster = run(fetch_delivery_roster(api_client(c.origin), conversation_id(1)));
    ASSERT_FALSE(roster) << c.origin;
    EXPECT_EQ(classify_transport_failure(roster.error()), c.kind) << roster.error().to_string();
    EXPECT_TRUE(is_offline_error(roster.error()));
  }
  const auto refused = fetch(json_reply("", 404));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(is_offline_error(refused.error()));
}

}  // namespace
}  // namespace zb::delivery::testing
