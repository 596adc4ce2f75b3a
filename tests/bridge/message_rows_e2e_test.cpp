// The message rows against the devserver with a peer account and the real sync thread: what
// the loop stores reaches the rows through the reload that ends every sync result, and a call
// offer in a conversation that is not open opens it and rings; the call events that the call
// invokables send reach the peer's stream.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bridge/activated_device_suite.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/call_script.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "e2e/e2e_accounts.hpp"
#include "support/devserver_process.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::bridge {
namespace {

using test::q;

class MessageRowsE2eTest : public test::ActivatedDeviceSuite {
 protected:
  MessageRowsE2eTest() : ActivatedDeviceSuite(32) {}
};

TEST_F(MessageRowsE2eTest, ATextAndACallOfferFromThePeerReachTheRows) {
  ChatBackend backend;
  auto started = start_sync_with_peer(backend);
  ASSERT_TRUE(started);
  const Uuid own_device = started->own_device;
  e2e::E2eAccount& peer = started->peer;
  const Uuid direct = started->chat;
  peer_sends(peer, direct, "text", "привет от Боба");
  ASSERT_TRUE(test::spin_until([&] {
    return backend.message_count() == 1 && backend.message_at(0) == q("привет от Боба");
  })) << backend.message_count();
  EXPECT_EQ(backend.selected_conversation_id(), q(direct.to_string()));

  // A call in a second conversation while the first stays open.
  const auto group = e2e::create_chat(*server_, peer, {own_device}, true);
  ASSERT_TRUE(group) << group.error().to_string();
  peer_sends(peer, *group, "text", "группа");
  ASSERT_TRUE(test::spin_until([&] { return backend.conversation_count() == 2; }));
  backend.backend_state().selected_conversation = direct;
  backend.reload_selected_conversation();
  ASSERT_EQ(backend.selected_conversation_id(), q(direct.to_string()));

  wire::CallOfferContent offer;
  offer.call_id = Uuid::random(random_);
  offer.conversation_id = *group;
  offer.key = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U";
  offer.issued_at_ms = now_unix_ms(SystemClock::instance());
  offer.expires_at_ms = wire::call_offer_expiry(offer.issued_at_ms);
  std::string json;
  wire::write_call_offer_content(json, offer);
  peer_sends(peer, *group, "call_offer", json);
  ASSERT_TRUE(test::spin_until([&] { return backend.incoming_call(); }));
  EXPECT_EQ(backend.selected_conversation_id(), q(group->to_string()));
  EXPECT_EQ(backend.call_phase(), q("incoming"));
  const auto& rows = backend.backend_state().conversation_rows;
  const auto listed =
      std::ranges::find_if(rows, [&](const auto& row) { return row.conversation_id == *group; });
  ASSERT_NE(listed, rows.end());
  EXPECT_EQ(backend.selected_title(), q(listed->title));
  EXPECT_FALSE(backend.selected_title().isEmpty());
  ASSERT_TRUE(backend.backend_state().incoming_offer);
  EXPECT_EQ(backend.backend_state().incoming_offer->offer, offer);
}

// The content kinds of the peer's stream entries past the first `opened`, which it opens (an
// entry opens once: its session key is used up).
std::vector<std::string> newly_received(const test::DevserverProcess& server,
                                        const e2e::E2eAccount& peer, std::size_t& opened) {
  std::vector<std::string> kinds;
  const auto stream = e2e::device_stream(server, peer.device_id);
  if (!stream) return kinds;
  for (; opened < stream->size(); ++opened) {
    const auto content = e2e::open_event(peer, (*stream)[opened]);
    kinds.push_back(content ? content->content_kind : "unreadable");
  }
  return kinds;
}

TEST_F(MessageRowsE2eTest, CallEventsReachThePeersStream) {
  CallScript script;
  auto environment = backend_environment();
  environment.call_engine = [&script] { return std::make_unique<ScriptedEngine>(script); };
  install_backend_environment(environment);
  ChatBackend backend;
  auto started = start_sync_with_peer(backend);
  ASSERT_TRUE(started);
  e2e::E2eAccount& peer = started->peer;
  const Uuid direct = started->chat;
  peer_sends(peer, direct, "text", "позвони мне");
  ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));

  std::size_t opened = 0;
  std::vector<std::string> received;
  const auto peer_receives = [&](std::string_view kind) {
    return test::spin_until(
        [&] {
          std::ranges::move(newly_received(*server_, peer, opened), std::back_inserter(received));
          return std::ranges::find(received, kind) != received.end();
        },
        std::chrono::seconds(20));
  };
  newly_received(*server_, peer, opened);  // what the peer had before the call

  backend.toggle_call();
  ASSERT_TRUE(backend.call_active()) << backend.status().toStdString();
  ASSERT_TRUE(peer_receives("call_offer")) << backend.status().toStdString();
  const wire::CallOfferContent offer = backend.backend_state().active_call.value();
  std::string answer;
  wire::write_call_control_content(answer,
                                   {1, offer.call_id, offer.conversation_id,
                                    wire::CallControlAction::answer});
  peer_sends(peer, direct, "call_answer", answer);
  ASSERT_TRUE(test::spin_until([&] {
    backend.refresh_call_state();
    return backend.call_phase() == q("connecting");
  })) << backend.call_phase().toStdString();

  backend.toggle_call();
  ASSERT_TRUE(peer_receives("call_hangup"));
  ASSERT_TRUE(test::spin_until([&] { return !backend.call_active(); }));
  EXPECT_EQ(backend.call_phase(), q("missed"));

  // The peer calls back, and this side rejects.
  wire::CallOfferContent callback = offer;
  callback.call_id = Uuid::random(random_);
  callback.issued_at_ms = now_unix_ms(SystemClock::instance());
  callback.expires_at_ms = wire::call_offer_expiry(callback.issued_at_ms);
  std::string json;
  wire::write_call_offer_content(json, callback);
  peer_sends(peer, direct, "call_offer", json);
  ASSERT_TRUE(test::spin_until([&] { return backend.incoming_call(); }));
  backend.reject_incoming_call();
  EXPECT_EQ(backend.call_phase(), q("declined"));
  ASSERT_TRUE(peer_receives("call_reject"));
}

}  // namespace
}  // namespace zb::bridge
