// The call offer that rings: its validity window against a fixed clock, own offers, offers
// settled by a later control, and the same rule over the store's newest call events.

#include "backend/calls/call_offers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zb/wire/wire.hpp"

namespace zb::backend {
namespace {

// Milliseconds since the Unix epoch. The offers below are issued relative to this value, so no
// test depends on the real time.
constexpr std::int64_t kNow = 1'797'328'800'000;
const Uuid kCallConversation = *Uuid::parse("1a2b3c4d-0000-4000-8000-0000000000c1");
const Uuid kOther = *Uuid::parse("2b3c4d5e-0000-4000-8000-0000000000c2");
const Uuid kOwn = *Uuid::parse("00000000-0000-4000-8000-0000000000d1");
const Uuid kCallPeer = *Uuid::parse("00000000-0000-4000-8000-0000000000d2");

// Pads the number to the twelve digits of the last group: 7 ends in 000000000007 and 1001 in
// 000000001001. `n` must not be negative, since a minus sign would not parse as a UUID.
Uuid numbered(int n) {
  return *Uuid::parse("e0000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                      std::to_string(n));
}

wire::CallOfferContent offer_of(int call, std::int64_t issued, std::int64_t lifetime = 60000) {
  wire::CallOfferContent offer;
  // The offset keeps call ids apart from the event ids of the rows: call 1 is numbered(1001),
  // while its row may be numbered(1).
  offer.call_id = numbered(1000 + call);
  offer.conversation_id = kCallConversation;
  offer.key = "a2V5";
  offer.issued_at_ms = issued;
  offer.expires_at_ms = issued + lifetime;
  return offer;
}

// `n` becomes the event id, by which the tests recognise the offer that was found. The body is
// real JSON made by the wire writer.
wire::LocalMessage offer_row(int n, const wire::CallOfferContent& offer, bool own = false) {
  wire::LocalMessage row;
  row.client_event_id = numbered(n);
  row.content_kind = "call_offer";
  row.own = own;
  std::string json;
  wire::write_call_offer_content(json, offer);
  row.raw_body.assign(json.begin(), json.end());
  return row;
}

// Refers to the offer by its call id. `conversation` goes into the content, so a test can build a
// control with the right call but the wrong conversation.
wire::LocalMessage control_row(int n, const wire::CallOfferContent& offer,
                               const Uuid& conversation = kCallConversation) {
  wire::CallControlContent control;
  control.call_id = offer.call_id;
  control.conversation_id = conversation;
  control.action = wire::CallControlAction::hangup;
  wire::LocalMessage row;
  row.client_event_id = numbered(n);
  row.content_kind = "call_hangup";
  row.own = true;
  std::string json;
  wire::write_call_control_content(json, control);
  row.raw_body.assign(json.begin(), json.end());
  return row;
}

wire::LocalMessage text_row(int n) {
  wire::LocalMessage row;
  row.client_event_id = numbered(n);
  row.content_kind = "text";
  row.raw_body = {'h', 'i'};
  return row;
}

// Runs the page form of the search, where rows stand oldest first, and reduces the result to the
// event id; nullopt means that nothing rings.
std::optional<Uuid> ringing(const std::vector<wire::LocalMessage>& page) {
  const auto found = latest_call_offer(page, kCallConversation, kNow);
  if (found) {
    EXPECT_EQ(found->conversation_id, kCallConversation);
  }
  return found ? std::optional<Uuid>(found->client_event_id) : std::nullopt;
}

TEST(CallOffers, ValidityWindowAgainstTheClock) {
  struct Case {
    const char* what;
    wire::CallOfferContent offer;
    bool rings;
  };
  wire::CallOfferContent version_two = offer_of(1, kNow);
  version_two.version = 2;
  // The rows sit on both sides of each limit. An offer may be issued at most 5,000 ms ahead, its
  // window may span at most 60,000 ms, and it must expire after now: issued at kNow - 59999 it has
  // 1 ms left and rings, at kNow - 60000 it has none.
  const std::vector<Case> cases = {
      {"issued now + 5,000 with a full window", offer_of(1, kNow + 5000), true},
      {"issued now + 5,001", offer_of(1, kNow + 5001), false},
      {"a window of 60,001 ms", offer_of(1, kNow - 1000, 60001), false},
      {"expiring now", offer_of(1, kNow - 60000), false},
      {"expiring a millisecond from now", offer_of(1, kNow - 59999), true},
      {"another version", version_two, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Text rows on both sides show that the search passes over other kinds of message.
    EXPECT_EQ(ringing({text_row(1), offer_row(2, c.offer), text_row(3)}).has_value(), c.rings);
  }
}

TEST(CallOffers, OwnAndSettledOffersDoNotRing) {
  // Both offers are well inside their window, so silence in the cases below comes from the rule
  // under test and not from expiry.
  const auto first = offer_of(1, kNow - 2000);
  const auto second = offer_of(2, kNow - 1000);
  EXPECT_FALSE(ringing({offer_row(1, first, true)}));
  EXPECT_FALSE(ringing({offer_row(1, first), control_row(2, first)}));
  // A control before the offer settles nothing; one of another conversation neither.
  EXPECT_EQ(ringing({control_row(1, first), offer_row(2, first)}), numbered(2));
  // The same call id in another conversation does not settle the offer.
  EXPECT_EQ(ringing({offer_row(1, first), control_row(2, first, kOther)}), numbered(1));
  // The newer offer is settled, the older one still rings.
  EXPECT_EQ(ringing({offer_row(1, first), offer_row(2, second), control_row(3, second)}),
            numbered(1));
  EXPECT_EQ(ringing({offer_row(1, first), offer_row(2, second)}), numbered(2));
  wire::LocalMessage unreadable = offer_row(1, first);
  // Cuts off the closing brace. A body that cannot be read is passed over like a row that is no
  // offer.
  unreadable.raw_body.pop_back();
  EXPECT_FALSE(ringing({unreadable}));
  wire::LocalMessage other_kind = offer_row(1, first);
  // The body is still a valid offer; the content kind alone rules it out.
  other_kind.content_kind = "text";
  EXPECT_FALSE(ringing({other_kind}));
}

// Only bodies that may hold JSON are read: offers and controls with white space before them,
// or in the array form, count as the compact ones do, among rows of plain text.
TEST(CallOffers, OffersAndControlsCountInEveryJsonForm) {
  const auto first = offer_of(1, kNow - 2000);
  const auto spaced = [](wire::LocalMessage row) {
    // The four characters JSON allows as white space, so a check of the first byte alone would
    // miss these bodies.
    const std::string space = " \n\t\r";
    row.raw_body.insert(row.raw_body.begin(), space.begin(), space.end());
    return row;
  };
  EXPECT_EQ(ringing({text_row(1), spaced(offer_row(2, first)), text_row(3)}), numbered(2));
  EXPECT_FALSE(ringing({spaced(offer_row(1, first)), text_row(2), spaced(control_row(3, first))}));
  wire::LocalMessage array_form = control_row(2, first);
  const std::string array_text = "[1,\"" + first.call_id.to_string() + "\",\"" +
                                 kCallConversation.to_string() + "\",\"hangup\"]";
  array_form.raw_body.assign(array_text.begin(), array_text.end());
  // Makes sure the array really reads as a control, so that a failure below points to the search
  // and not to the test's own text.
  ASSERT_TRUE(wire::read<wire::CallControlContent>(array_form.raw_body));
  EXPECT_FALSE(ringing({offer_row(1, first), array_form}));
}

// Drops the row's `own` flag: in this form an event counts as own when its sender is the id passed
// to latest_call_offer.
store::RecentCallEvent event_of(const wire::LocalMessage& row, const Uuid& conversation,
                                const Uuid& sender) {
  return {0, conversation, sender, row.client_event_id, row.content_kind, row.raw_body};
}

TEST(CallOffers, AmongTheNewestEventsOfAllConversations) {
  const auto first = offer_of(1, kNow - 2000);
  auto elsewhere = offer_of(2, kNow - 1000);
  elsewhere.conversation_id = kOther;
  // Newest first, as the store lists them.
  std::vector<store::RecentCallEvent> events = {
      event_of(offer_row(2, elsewhere), kOther, kCallPeer),
      event_of(offer_row(1, first), kCallConversation, kCallPeer),
  };
  auto found = latest_call_offer(events, kOwn, kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->client_event_id, numbered(2));
  EXPECT_EQ(found->conversation_id, kOther);
  EXPECT_EQ(found->offer, elsewhere);

  // Inserted at the front because the list runs newest first, the reverse of a page. The hangup
  // settles the offer of the other conversation, so the older one is found next.
  events.insert(events.begin(), event_of(control_row(3, elsewhere, kOther), kOther, kOwn));
  found = latest_call_offer(events, kOwn, kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->client_event_id, numbered(1));

  // Offers this device sent never ring here.
  EXPECT_FALSE(latest_call_offer(
      std::vector{event_of(offer_row(1, first), kCallConversation, kOwn)}, kOwn, kNow));
}

}  // namespace
}  // namespace zb::backend
