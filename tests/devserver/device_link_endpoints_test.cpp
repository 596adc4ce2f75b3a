// Device link status and the Noise relay of the devserver: frames stored per link and role,
// the target authenticated by its link capability and the issuer by its bearer token, replies
// that pass the client's own relay check, and a whole linking handshake through the relay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devserver/devserver_api.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::test {
namespace {

namespace dt = device_trust;
using multi_device::RelayCredential;
using multi_device::RelayRole;
using ::testing::HasSubstr;

// Room for a full relay reply: a frame of 65536 bytes takes 87382 base64url characters, and twelve
// of them, with number 13 being refused, come to about 1 MiB.
constexpr std::uint64_t kRelayBodyLimit = 2 * 1024 * 1024;

Bytes frame_bytes(std::size_t size, std::uint8_t fill) {
  return Bytes(size, fill);
}

// Starts a server, mints the issuer's session and seeds one link for the issuer's device. Tests
// then play both ends: the issuer proves itself with the session token, the target with the
// capability parsed from the link code. `link` supplies the id in request paths and `link_code`
// the capability and the hashes, so a test that replaces one must replace the other.
class DeviceLinkEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    auto minted = mint_session(*server);
    ASSERT_TRUE(minted) << minted.error().to_string();
    issuer = *minted;
    // Needs the minted session first, because the link is seeded for that session's device.
    auto seeded = seed_link(*server, issuer.device_id);
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    link = *seeded;
    auto code = multi_device::parse_manual_link_code(link.link_code);
    ASSERT_TRUE(code) << code.error().to_string();
    link_code = *code;
  }

  // A credential has two optional halves, capability first and bearer token second; each role
  // fills just its own.
  RelayCredential target_credential() const { return {link_code.capability, std::nullopt}; }
  RelayCredential issuer_credential() const { return {std::nullopt, issuer.access_token}; }
  // Computed afresh on each call, so the time is current and the hashes follow `link_code` when a
  // test replaces it. The origin hash is dereferenced unchecked, so `link_code` must already hold
  // a parsed code.
  multi_device::RelayExpectation expectation() const {
    return {
        dt::capability_hash(link_code.account_id, link_code.link_id, link_code.capability.view()),
        *dt::origin_hash(link_code.origin), now_ms()};
  }

  // Sends one request on a client and runtime of its own and blocks for the reply. An HTTP refusal
  // such as 410 is still a reply with a status; the error side means that no usable reply was
  // obtained.
  Result<net::HttpResponse> send(net::HttpRequest request) const {
    auto client = net::HttpClient::build({std::chrono::seconds(5), std::chrono::seconds(10)});
    if (!client) return std::unexpected(client.error());
    net::WorkerRuntime runtime;
    return runtime.run((*client)->send(std::move(request), kRelayBodyLimit));
  }
  // A relay send as the client builds it, with the credential given.
  Result<net::HttpResponse> send_frame(RelayRole role, std::uint16_t sequence, const Bytes& frame,
                                       const RelayCredential& credential) const {
    auto request = multi_device::relay_send_request(server->origin(), link.link_id, role, sequence,
                                                    frame, credential);
    // Building a send can fail before anything reaches the server, unlike building a poll, which
    // yields the request directly.
    if (!request) return std::unexpected(request.error());
    return send(std::move(*request));
  }
  Result<net::HttpResponse> poll(RelayRole role, std::uint16_t after,
                                 const RelayCredential& credential) const {
    return send(
        multi_device::relay_poll_request(server->origin(), link.link_id, role, after, credential));
  }
  // The reply read and checked as the client reads it.
  Result<multi_device::RelayPeerFrames> checked(Result<net::HttpResponse> reply, RelayRole reader,
                                                std::uint16_t after) const {
    // `reader` is the role that receives the listed frames. For the reply to a send that is the
    // sender itself, since the reply carries its peer's frames.
    return multi_device::read_relay_reply(multi_device::RelayOperation::send, std::move(reply),
                                          reader, after, expectation());
  }
  // Polls with the reader's own valid credential and returns only the sequence numbers above
  // `after`. A failed poll marks the test as failed and also returns an empty list, so the test
  // carries on.
  std::vector<std::uint16_t> peer_numbers(RelayRole reader, std::uint16_t after) const {
    auto frames =
        checked(poll(reader, after,
                     reader == RelayRole::issuer ? issuer_credential() : target_credential()),
                reader, after);
    EXPECT_TRUE(frames) << frames.error().to_string();
    std::vector<std::uint16_t> numbers;
    if (frames) {
      for (const auto& frame : frames->frames) numbers.push_back(frame.sequence);
    }
    return numbers;
  }

  std::unique_ptr<DevserverProcess> server;
  MintedSession issuer;
  SeededLink link;
  multi_device::ManualLinkCode link_code;
};

// Checks that the parsed link code, the seed reply and the status endpoint agree on one link, then
// that the status is refused to those who may not read it.
TEST_F(DeviceLinkEndpoints, TheSeededLinkCodeAndStatusDescribeOneLink) {
  EXPECT_EQ(link_code.origin, server->origin());
  EXPECT_EQ(link_code.account_id, issuer.account_id);
  EXPECT_EQ(link_code.link_id, link.link_id);
  EXPECT_EQ(base64_encode(link_code.capability.view(), Base64::url_unpadded), link.capability);
  // The seed reply's hash is compared with one computed here from the parsed code, so both sides
  // must hash the same account, link and capability.
  EXPECT_EQ(link.capability_hash,
            base64_encode(expectation().capability_hash, Base64::url_unpadded));
  EXPECT_EQ(link.origin_hash, base64_encode(expectation().origin_hash, Base64::url_unpadded));
  EXPECT_GT(link.expires_at_ms, now_ms());
  // The clock is read again after seeding, so the time left can only have shrunk; the bound is 120
  // seconds plus one second of slack.
  EXPECT_LE(link.expires_at_ms, now_ms() + 121'000);

  auto status = get(*server, "/v2/device-links/" + link.link_id.to_string(), issuer.access_token);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200u) << status->body;
  auto summary = wire::read<wire::DeviceLinkSummary>(status->body);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->link_id, link.link_id);
  EXPECT_EQ(summary->state, wire::LinkState::pending);
  EXPECT_EQ(summary->expires_at_ms.ms, link.expires_at_ms);
  EXPECT_FALSE(summary->target_device_id.has_value());

  auto stranger = mint_session(*server);
  ASSERT_TRUE(stranger);
  struct Case {
    std::string name;
    std::string id;
    std::string token;
    unsigned status;
  };
  // A link of another account answers 404 just like an unknown id, so the status does not reveal
  // that it exists. Only an id that is no UUID gets 400.
  const std::vector<Case> cases = {
      {"another account's link", link.link_id.to_string(), stranger->access_token, 404},
      {"unknown link", Uuid::random(SystemRandom::instance()).to_string(), issuer.access_token,
       404},
      {"not a UUID", "link-1", issuer.access_token, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = get(*server, "/v2/device-links/" + c.id, c.token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
  }
}

TEST_F(DeviceLinkEndpoints, AnExpiredLinkReadsExpiredAndRelaysNothing) {
  auto brief = seed_link(*server, issuer.device_id, "&expires_in_ms=50");
  ASSERT_TRUE(brief) << brief.error().to_string();
  // Takes the place of the link from SetUp, so the helpers now address the short-lived one.
  link = *brief;
  // Twice the 50 ms lifetime, so the link has run out before its status is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto status = get(*server, "/v2/device-links/" + link.link_id.to_string(), issuer.access_token);
  ASSERT_TRUE(status);
  auto summary = wire::read<wire::DeviceLinkSummary>(status->body);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->state, wire::LinkState::expired);

  auto code = multi_device::parse_manual_link_code(link.link_code);
  ASSERT_TRUE(code);
  // Must follow `link`: the old code's capability belongs to another link and would be refused
  // with 401 before expiry could be seen.
  link_code = *code;
  // Both requests carry the right credentials and a well-formed frame or number, which leaves
  // expiry as the reason for the 410.
  auto sent = send_frame(RelayRole::target, 1, frame_bytes(32, 1), target_credential());
  auto polled = poll(RelayRole::issuer, 0, issuer_credential());
  ASSERT_TRUE(sent && polled);
  EXPECT_EQ(sent->status, 410u);
  EXPECT_EQ(polled->status, 410u);
  // 0 and 120001 lie outside the lifetimes that a seed accepts, and "x" is not a number; each must
  // make seeding fail.
  for (const std::string query :
       {"&expires_in_ms=0", "&expires_in_ms=120001", "&expires_in_ms=x"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(seed_link(*server, issuer.device_id, query)) << "outside the client's window";
  }
}

// Follows frames in both directions, then tries to repeat, overwrite and skip numbers and checks
// that the stored frames stay as they were.
TEST_F(DeviceLinkEndpoints, TheRelayKeepsEachRolesFramesInOrder) {
  const Bytes target_1 = frame_bytes(32, 0x11);
  auto sent = checked(send_frame(RelayRole::target, 1, target_1, target_credential()),
                      RelayRole::target, 0);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(sent->frames.empty()) << "the issuer sent nothing yet";
  EXPECT_EQ(sent->expires_at_ms, link.expires_at_ms);

  auto taken = checked(poll(RelayRole::issuer, 0, issuer_credential()), RelayRole::issuer, 0);
  ASSERT_TRUE(taken) << taken.error().to_string();
  ASSERT_EQ(taken->frames.size(), 1u);
  EXPECT_EQ(taken->frames[0].data, target_1);

  // 65536 bytes is the largest frame the relay takes; one byte more is refused in the test of
  // unreadable requests.
  const Bytes largest = frame_bytes(65536, 0x22);
  auto answered =
      checked(send_frame(RelayRole::issuer, 1, largest, issuer_credential()), RelayRole::issuer, 0);
  ASSERT_TRUE(answered) << answered.error().to_string();
  // The issuer has already polled target frame 1, yet it is listed again: reading does not remove
  // a frame, and only the `after` number filters the list.
  ASSERT_EQ(answered->frames.size(), 1u) << "a send's reply lists the peer's frames";
  ASSERT_TRUE(checked(send_frame(RelayRole::target, 2, frame_bytes(99, 0x33), target_credential()),
                      RelayRole::target, 0));

  // The number given is exclusive, and each role counts its own frames from 1. The issuer sent one
  // frame, so the target sees {1} after 0 and nothing after 1; the target sent two, so the issuer
  // sees {1, 2} after 0 and {2} after 1.
  EXPECT_EQ(peer_numbers(RelayRole::target, 0), std::vector<std::uint16_t>{1});
  EXPECT_EQ(peer_numbers(RelayRole::target, 1), std::vector<std::uint16_t>{});
  EXPECT_EQ(peer_numbers(RelayRole::issuer, 0), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(peer_numbers(RelayRole::issuer, 1), std::vector<std::uint16_t>{2});

  struct Case {
    std::string name;
    std::uint16_t sequence;
    Bytes frame;
    unsigned status;
  };
  // With target frames 1 and 2 stored, the next new number is 3. Sending frame 2 again with equal
  // bytes succeeds, so a sender that lost the reply can repeat it; different bytes under number 1,
  // or a jump to 4, are conflicts.
  const std::vector<Case> cases = {
      {"the same frame again", 2, frame_bytes(99, 0x33), 200},
      {"other bytes under a stored number", 1, frame_bytes(32, 0x44), 409},
      {"a number that skips one", 4, frame_bytes(32, 0x55), 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send_frame(RelayRole::target, c.sequence, c.frame, target_credential());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  // The accepted repeat added no second entry, and the refused number 4 left no gap in the list.
  EXPECT_EQ(peer_numbers(RelayRole::issuer, 0), (std::vector<std::uint16_t>{1, 2}));
  auto first = checked(poll(RelayRole::issuer, 0, issuer_credential()), RelayRole::issuer, 0);
  ASSERT_TRUE(first);
  // The numbers alone would not show that bytes had been swapped under number 1, so the data is
  // compared as well.
  EXPECT_EQ(first->frames[0].data, target_1) << "a refused frame replaced nothing";
}

// Tries sends and polls with missing, wrong or misplaced credentials, and checks that both
// operations refuse alike and that no frame is left behind.
TEST_F(DeviceLinkEndpoints, EachRoleProvesItsOwnCredential) {
  // A second link of the same issuer device: its capability is genuine but belongs to a different
  // link id.
  auto other_link = seed_link(*server, issuer.device_id);
  // A session in the issuer's account but on another device, which separates the device check from
  // the account check.
  auto sibling = mint_session(*server, "?account_id=" + issuer.account_id.to_string());
  auto stranger = mint_session(*server);
  ASSERT_TRUE(other_link && sibling && stranger);
  auto other_code = multi_device::parse_manual_link_code(other_link->link_code);
  ASSERT_TRUE(other_code);
  dt::Secret32 guessed;
  guessed.bytes.fill(7);
  const std::string capability = base64_encode(link_code.capability.view(), Base64::url_unpadded);

  struct Case {
    std::string name;
    RelayRole role;
    RelayCredential credential;
    // For header values that a credential cannot express: the capability there is held as bytes,
    // so a padded spelling has to be set by hand.
    std::vector<std::pair<std::string, std::string>> raw_headers;
    unsigned status;
  };
  // A missing, unknown or misplaced proof gives 401. A valid token of the same account on a device
  // that did not issue the link gives 403, and a token of another account gives 404, as the status
  // endpoint does.
  const std::vector<Case> cases = {
      {"target without a capability", RelayRole::target, {}, {}, 401},
      {"target with a guessed capability", RelayRole::target, {guessed, std::nullopt}, {}, 401},
      {"target with another link's capability",
       RelayRole::target,
       {other_code->capability, std::nullopt},
       {},
       401},
      {"target with a padded capability",
       RelayRole::target,
       {},
       {{"x-link-capability", capability + "="}},
       401},
      {"target with the issuer's token only", RelayRole::target, issuer_credential(), {}, 401},
      {"issuer without a token", RelayRole::issuer, {}, {}, 401},
      {"issuer with the capability only", RelayRole::issuer, target_credential(), {}, 401},
      {"issuer with an unknown token", RelayRole::issuer, {std::nullopt, "nobody"}, {}, 401},
      {"issuer as another device of the account",
       RelayRole::issuer,
       {std::nullopt, sibling->access_token},
       {},
       403},
      {"issuer from another account",
       RelayRole::issuer,
       {std::nullopt, stranger->access_token},
       {},
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto send_request = multi_device::relay_send_request(server->origin(), link.link_id, c.role, 1,
                                                         frame_bytes(32, 9), c.credential);
    ASSERT_TRUE(send_request);
    net::HttpRequest poll_request =
        multi_device::relay_poll_request(server->origin(), link.link_id, c.role, 0, c.credential);
    // Added after the requests are built. The padded case has an empty credential, so this header
    // is its only proof.
    for (const auto& [name, value] : c.raw_headers) {
      send_request->set_secret_header(name, value);
      poll_request.set_secret_header(name, value);
    }
    auto sent = send(std::move(*send_request));
    auto polled = send(std::move(poll_request));
    ASSERT_TRUE(sent && polled);
    EXPECT_EQ(sent->status, c.status) << sent->body;
    EXPECT_EQ(polled->status, c.status) << polled->body;
  }
  // Each send used number 1 with a well-formed frame, so any that had been accepted would appear
  // in one of these lists.
  EXPECT_EQ(peer_numbers(RelayRole::issuer, 0), std::vector<std::uint16_t>{}) << "nothing stored";
  EXPECT_EQ(peer_numbers(RelayRole::target, 0), std::vector<std::uint16_t>{});
}

// Requests are put together by hand here, because the client's builders take a typed role and a
// 16-bit number and so cannot produce most of these inputs.
TEST_F(DeviceLinkEndpoints, TheRelayRefusesRequestsItCannotRead) {
  const std::string path = "/v2/device-links/" + link.link_id.to_string() + "/noise";
  // The sequence is spliced in without quotes, so it reads as a JSON number, while role and frame
  // become strings.
  const auto frame_body = [](std::string role, std::string sequence, std::string frame) {
    return R"({"sender_role":")" + role + R"(","frame_sequence":)" + sequence + R"(,"frame":")" +
           frame + R"("})";
  };
  // One byte encodes to two characters, so adding "==" below gives its correctly padded form, and
  // the padding alone is at fault.
  const std::string one_byte = base64_encode(frame_bytes(1, 1), Base64::url_unpadded);
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string text;
  };
  // 0 and 13 fit in 16 bits and fail the range check, which names frame_sequence; 65536 does not
  // fit, so the whole body is unreadable. "+/8" would decode to two bytes in the standard
  // alphabet, so only its alphabet is wrong. 65537 bytes is one over the limit.
  const std::vector<Case> posts = {
      {"not JSON", "frame", 400, "unreadable request body"},
      {"unknown role", frame_body("admin", "1", one_byte), 400, "sender_role"},
      {"number 0", frame_body("target", "0", one_byte), 400, "frame_sequence"},
      {"number 13", frame_body("target", "13", one_byte), 400, "frame_sequence"},
      {"number beyond 16 bits", frame_body("target", "65536", one_byte), 400,
       "unreadable request body"},
      {"empty frame", frame_body("target", "1", ""), 400, "1 to 65536 bytes"},
      {"padded frame", frame_body("target", "1", one_byte + "=="), 400, "base64url"},
      {"standard alphabet", frame_body("target", "1", "+/8"), 400, "base64url"},
      {"frame of 65537 bytes",
       frame_body("target", "1", base64_encode(frame_bytes(65537, 1), Base64::url_unpadded)), 400,
       "1 to 65536 bytes"},
  };
  for (const Case& c : posts) {
    SCOPED_TRACE(c.name);
    // The link's valid capability goes along, so that the refusal comes from the content and not
    // from the credential check.
    auto refused = call(*server, {net::HttpMethod::post,
                                  path,
                                  c.body,
                                  std::nullopt,
                                  {{"x-link-capability", link.capability}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_THAT(refused->body, HasSubstr(c.text));
  }
  // For polls the `body` field holds the query string, which is appended to the path. A number
  // beyond 16 bits is reported by its parameter name here, not as an unreadable body.
  const std::vector<Case> polls = {
      {"no role", "?after_sequence=0", 400, "receiver_role"},
      {"unknown role", "?receiver_role=admin&after_sequence=0", 400, "receiver_role"},
      {"no number", "?receiver_role=target", 400, "after_sequence"},
      {"number beyond 16 bits", "?receiver_role=target&after_sequence=65536", 400,
       "after_sequence"},
  };
  for (const Case& c : polls) {
    SCOPED_TRACE(c.name);
    auto refused = call(*server, {net::HttpMethod::get,
                                  path + c.body,
                                  std::nullopt,
                                  std::nullopt,
                                  {{"x-link-capability", link.capability}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_THAT(refused->body, HasSubstr(c.text));
  }
  // A well-formed id without a link gives 404 even with a capability from another link, and an id
  // that is no UUID gives 400.
  for (const auto& [id, status] : std::vector<std::pair<std::string, unsigned>>{
           {Uuid::random(SystemRandom::instance()).to_string(), 404}, {"link", 400}}) {
    SCOPED_TRACE(id);
    auto refused =
        call(*server, {net::HttpMethod::get,
                       "/v2/device-links/" + id + "/noise?receiver_role=target&after_sequence=0",
                       std::nullopt,
                       std::nullopt,
                       {{"x-link-capability", link.capability}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status);
  }
  // The issuer reads the target's frames, and the target is the role that the well-formed posts
  // above named, so an accepted one would show here.
  EXPECT_EQ(peer_numbers(RelayRole::issuer, 0), std::vector<std::uint16_t>{});
}

// The issuer has an account with a chain; the target holds the link code and has never
// talked to the server. Every message goes through the relay with the client's own calls.
TEST_F(DeviceLinkEndpoints, ALinkingHandshakeThroughTheRelayEndsInTheSameWords) {
  const SigningDevice issuer_device = signing_device(issuer.device_id, 3);
  // The account needs its trust chain before the handshake, because the issuer's state is started
  // from a checkpoint on that chain.
  auto genesis =
      post(*server, "/v2/account/trust/genesis",
           genesis_body(signed_genesis(issuer.account_id, issuer_device)), issuer.access_token);
  ASSERT_TRUE(genesis);
  ASSERT_EQ(genesis->status, 200u) << genesis->body;
  auto created = wire::read<wire::TrustUpdateResponse>(genesis->body);
  ASSERT_TRUE(created);
  // The checkpoint uses the head hash that the server returned, decoded from text to 32 bytes.
  auto head = multi_device::decode_binary32(created->trust.head_hash);
  ASSERT_TRUE(head);
  const crypto::TrustCheckpoint checkpoint{issuer.account_id, 1, *head, 0};

  const dt::DeviceBundle issuer_bundle{
      issuer.device_id, issuer_device.signing_key, issuer_device.olm_key, {}};
  // The target's device id is made up on the spot, and the issuer's state is started without it.
  // The issuer can therefore learn it only from the handshake, which the check of target_device_id
  // relies on.
  const dt::DeviceBundle target_bundle{Uuid::random(SystemRandom::instance()), {}, {}, {}};
  SeededRandom issuer_random(1);
  SeededRandom target_random(2);
  auto issuer_state = multi_device::start_issuer_noise(link_code, issuer_bundle, checkpoint,
                                                       link.expires_at_ms, issuer_random);
  // The target gets its own copy of the link code, since `link_code` is still needed for its relay
  // calls and for expectation().
  auto target_state = multi_device::start_target_noise(multi_device::ManualLinkCode(link_code),
                                                       target_bundle, expectation().capability_hash,
                                                       expectation().origin_hash, target_random);
  ASSERT_TRUE(issuer_state && target_state);

  net::WorkerRuntime runtime;
  auto issuer_client = net::HttpClient::build({});
  ASSERT_TRUE(issuer_client);
  // Each end numbers its own frames, so the issuer starts at 1 although the target has already
  // used that number.
  const auto issuer_send = [&](std::uint16_t sequence, Bytes frame) {
    return runtime.run(multi_device::send_noise_relay_frame(
        *issuer_client, server->origin(), link.link_id, RelayRole::issuer, sequence,
        std::move(frame), issuer_credential(), expectation()));
  };
  const auto issuer_poll = [&](std::uint16_t after) {
    return runtime.run(multi_device::poll_issuer_relay(
        *issuer_client, server->origin(), issuer.access_token, link.link_id, after,
        expectation().capability_hash, expectation().origin_hash, now_ms()));
  };

  // Target frame 1: message 1.
  ASSERT_TRUE(runtime.run(multi_device::send_target_relay_frame(
      link_code, 1, std::move(target_state->message_1), now_ms())));
  // After 0 asks for all target frames; just the first has been sent.
  auto message_1 = issuer_poll(0);
  ASSERT_TRUE(message_1) << message_1.error().to_string();
  ASSERT_EQ(message_1->frames.size(), 1u);
  ASSERT_EQ(message_1->frames[0].data.size(), 32u);

  // Issuer frame 1: message 2.
  auto message_2 =
      multi_device::issuer_answer_target_hello(*issuer_state, message_1->frames[0].data);
  ASSERT_TRUE(message_2) << message_2.error().to_string();
  ASSERT_TRUE(issuer_send(1, *message_2));
  // The target needs no session: the link code alone holds the origin, link id and capability for
  // its requests.
  auto from_issuer = runtime.run(multi_device::poll_target_relay(link_code, 0, now_ms()));
  ASSERT_TRUE(from_issuer) << from_issuer.error().to_string();
  ASSERT_EQ(from_issuer->frames.size(), 1u);
  // Consumes the target's state, whose message 1 was already moved out for sending. The target's
  // channel exists from here on, but the issuer can finish only once the message 3 held in it has
  // arrived.
  auto target_channel = multi_device::target_read_issuer_hello(
      std::move(*target_state), from_issuer->frames[0].data, target_bundle.device_id, now_ms());
  ASSERT_TRUE(target_channel) << target_channel.error().to_string();

  // Target frame 2: message 3.
  ASSERT_TRUE(runtime.run(
      multi_device::send_target_relay_frame(link_code, 2, target_channel->message_3, now_ms())));
  // After 1 skips message 1, which the relay still keeps, so exactly one frame is expected.
  auto message_3 = issuer_poll(1);
  ASSERT_TRUE(message_3) << message_3.error().to_string();
  ASSERT_EQ(message_3->frames.size(), 1u);
  // Consumes the same issuer state that answered message 1; it was passed without a move there
  // because this step still needs it.
  auto issuer_channel =
      multi_device::issuer_finish_noise(std::move(*issuer_state), message_3->frames[0].data);
  ASSERT_TRUE(issuer_channel) << issuer_channel.error().to_string();

  // Each end worked out its transcript and words on its own, so equal values show that both saw
  // the same handshake messages.
  EXPECT_EQ(issuer_channel->transcript, target_channel->transcript);
  EXPECT_EQ(issuer_channel->sas_text, target_channel->sas_text);
  EXPECT_EQ(issuer_channel->target_device_id, target_bundle.device_id);

  // Issuer frame 2: the first message of the encrypted channel.
  const Bytes greeting = {'k', 'e', 'y', 's'};
  auto sealed = multi_device::issuer_channel_encrypt(*issuer_channel, greeting);
  ASSERT_TRUE(sealed);
  // Number 2 continues the issuer's count after message 2, and the target's poll after 1 returns
  // this frame alone.
  ASSERT_TRUE(issuer_send(2, *sealed));
  auto delivered = runtime.run(multi_device::poll_target_relay(link_code, 1, now_ms()));
  ASSERT_TRUE(delivered) << delivered.error().to_string();
  ASSERT_EQ(delivered->frames.size(), 1u);
  auto opened = multi_device::target_channel_decrypt(*target_channel, delivered->frames[0].data);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The plaintext is reached through a span, so it is copied into Bytes to compare it with the
  // greeting.
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), greeting);
}

}  // namespace
}  // namespace zb::test
