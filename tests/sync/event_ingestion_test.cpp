// The receive and acknowledgement steps against a loopback server: conversation discovery,
// the starting cursor and its marker, paging, the one cursor recovery, the error texts, a
// page with one undecodable event and a page too long to read.

#include <gmock/gmock.h>

#include "delivery/delivery_test_support.hpp"
#include "sync_test_support.hpp"
#include "zb/net/log.hpp"
#include "zb/base/base64.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/sync/event_ingestion.hpp"

namespace zb::sync::testing {
namespace {

using delivery::testing::conversation_id;
using delivery::testing::DeliveryTest;
using delivery::testing::device_id;
using delivery::testing::event_id;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using delivery::testing::Rows;

constexpr std::string_view kEventTime = "2023-11-14T22:13:20Z";

// One event of a page, its ciphertext given as the wire text; its id is event_id(id).
std::string event_json(std::uint64_t sequence, int id, std::string_view ciphertext,
                       std::string_view created_at = kEventTime) {
  // Doubled braces come out as single ones. The arguments are numbered because {0} is used twice:
  // server_sequence and event_order get the same value. Values go in without JSON escaping, so a
  // ciphertext or time holding a quote or backslash would break the page.
  return fmt::format(
      R"({{"server_sequence":{0},"event_order":{0},"conversation_id":"{1}","client_event_id":"{2}",)"
      R"("sender_device_id":"{3}","event_kind":"message.olm.v1","ciphertext":"{4}",)"
      R"("created_at":"{5}"}})",
      sequence, conversation_id(1).to_string(), event_id(id).to_string(),
      device_id(2).to_string(), ciphertext, created_at);
}

// The sequence doubles as the id: event_json(3, cipher(3)) gives server_sequence 3 and
// event_id(3). Use the longer overload when the two must differ or the sequence does not fit an
// int.
std::string event_json(int sequence, std::string_view ciphertext) {
  return event_json(static_cast<std::uint64_t>(sequence), sequence, ciphertext);
}

std::string page_json(const std::vector<std::string>& events, std::string_view next,
                      bool more) {
  std::string joined;
  // The comma goes in front of an event once something is already joined, so an empty list gives
  // "events":[] and a single event has no comma.
  for (const std::string& event : events) joined += (joined.empty() ? "" : ",") + event;
  return fmt::format(R"({{"events":[{}],"next_cursor":"{}","has_more":{}}})", joined, next,
                     more ? "true" : "false");
}

// Five bytes of `n`, as strict base64url.
std::string cipher(int n) {
  // Five bytes are 40 bits, written as 7 characters of 6 bits with 2 spare zero bits. cipher(1) is
  // "AQEBAQE". The length is not a multiple of three, so a padded form would differ from this one,
  // which the padding case below relies on.
  return base64_encode(Bytes(5, static_cast<std::uint8_t>(n)), Base64::url_unpadded);
}

// The tests steer the server by changing the reply members between passes, and judge a pass by its
// outcome, the requests the server recorded and the rows left in the store.
class EventIngestionTest : public DeliveryTest {
 protected:
  // Pages answer in order; the last one repeats.
  Reply answer(const ReceivedRequest& request) {
    const std::lock_guard lock(mutex_);
    if (request.target.starts_with("/v2/conversations")) return conversations_;
    if (request.target.starts_with("/v2/sync/cursor/recover")) return recover_;
    if (request.target.starts_with("/v2/sync/ack")) return ack_;
    // The question mark sets a page request apart from the recover and ack paths, which also begin
    // with /v2/sync.
    if (request.target.starts_with("/v2/sync?")) {
      // With two pages, requests 0 and 1 get their own page and request 2 gets index min(2, 1) = 1
      // again. pages_ must not be empty: size() - 1 would wrap to a huge number and at() would
      // throw.
      const Reply reply = pages_.at(std::min(served_, pages_.size() - 1));
      ++served_;
      return reply;
    }
    return {404, ""};
  }

  // This leaves served_ alone. A test that has already read pages must also set served_ to 0, or
  // the new list is entered part way: with served_ at 1, its second page is answered first.
  void serve_pages(std::vector<Reply> pages) {
    const std::lock_guard lock(mutex_);
    pages_ = std::move(pages);
  }

  Result<ReceiveOutcome> receive() {
    return delivery::testing::run(receive_events(quick_client(http_.origin())));
  }

  // The prefix has no question mark, so recover and ack requests are listed among the page
  // requests in the order they came, while conversation requests are left out. The list covers the
  // whole test, so loops note its size before a pass and look at what was added.
  std::vector<std::string> sync_targets() const {
    std::vector<std::string> targets;
    for (const auto& request : http_.requests()) {
      if (request.target.starts_with("/v2/sync")) targets.push_back(request.target);
    }
    return targets;
  }

  std::optional<std::string> metadata(std::string_view key) const {
    return store::get_client_metadata(store_, key).value();
  }

  // Sorting by sequence makes the expected rows independent of the order in which events arrived.
  Rows cached_sequences() const { return rows("SELECT server_sequence FROM cached_events ORDER BY 1"); }

  std::mutex mutex_;
  Reply conversations_{200, R"({"conversations":[]})"};
  // This cursor differs from those the pages give, so a request carrying it shows that it came
  // from the recovery.
  Reply recover_{200, R"({"cursor":"recovered","acknowledged_event_order":3})"};
  Reply ack_{200, "{}"};
  // By default a pass reads one empty page and ends, since has_more is false.
  std::vector<Reply> pages_{{200, page_json({}, "c1", false)}};
  std::size_t served_ = 0;
  // The server is declared last because its handler reads the members above through this: they are
  // built before it and destroyed after it.
  delivery::testing::LoopbackServer http_{
      pki_.loopback(), [this](const ReceivedRequest& request) { return answer(request); }};
};

// The cases show that a stored cursor is used when the marker is exactly "1". A missing marker,
// "true" or "01" makes the pass start from the beginning, as on a new device.
TEST_F(EventIngestionTest, TheFirstPageStartsFromTheAcknowledgedCursorOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> cursor;
    std::optional<std::string> marker;
    std::string first_target;
  };
  // The last case holds +, /, = and &, which have meanings of their own in a query. Sent raw, the
  // & would end the cursor at "a+b/c=d", so the target must carry %2B, %2F, %3D and %26.
  const std::vector<Case> cases = {
      {"new device", std::nullopt, std::nullopt, "/v2/sync?limit=250"},
      {"cursor without marker", "c0", std::nullopt, "/v2/sync?limit=250"},
      {"marker true", "c0", "true", "/v2/sync?limit=250"},
      {"marker 01", "c0", "01", "/v2/sync?limit=250"},
      {"acknowledged", "c0", "1", "/v2/sync?limit=250&cursor=c0"},
      {"acknowledged, encoded", "a+b/c=d&e", "1", "/v2/sync?limit=250&cursor=a%2Bb%2Fc%3Dd%26e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor and marker of the previous case would otherwise carry over into cases that expect
    // none.
    delivery::testing::execute(store_.path, "DELETE FROM client_metadata");
    if (c.cursor) {
      ASSERT_TRUE(store::set_client_metadata(store_, kSyncCursorKey, *c.cursor));
    }
    if (c.marker) {
      ASSERT_TRUE(store::set_client_metadata(store_, kCursorMarkerKey, *c.marker));
    }
    const std::size_t before = sync_targets().size();
    auto outcome = receive();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto targets = sync_targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), c.first_target);
    EXPECT_EQ(outcome->cursor, "c1") << "an empty page still gives its cursor";
    EXPECT_EQ(metadata(kSyncCursorKey), c.cursor) << "only an acknowledgement stores a cursor";
  }
}

TEST_F(EventIngestionTest, AcknowledgingPostsTheCursorThenStoresItWithTheMarker) {
  auto outcome = receive();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->cursor, "c1");
  // Receiving hands the cursor back to the caller but sets no marker; the acknowledgement below
  // does that.
  EXPECT_EQ(metadata(kCursorMarkerKey), std::nullopt);
  ASSERT_TRUE(delivery::testing::run(acknowledge_cursor(quick_client(http_.origin()), "c1")));
  const auto requests = http_.requests();
  EXPECT_EQ(requests.back().target, "/v2/sync/ack");
  EXPECT_EQ(requests.back().body, R"({"cursor":"c1"})");
  EXPECT_EQ(metadata(kCursorMarkerKey), "1");
  // A new pass checks both stored values at once: the target has a cursor only if the marker is
  // "1", and c1 only if the acknowledged cursor was saved.
  ASSERT_TRUE(receive());
  EXPECT_EQ(sync_targets().back(), "/v2/sync?limit=250&cursor=c1");

  ack_ = {500, ""};
  // The marker is "1" after the first acknowledgement, so a wrong second write of "1" would go
  // unseen. Setting it to "0" first makes such a write show.
  ASSERT_TRUE(store::set_client_metadata(store_, kCursorMarkerKey, "0"));
  const Status refused = delivery::testing::run(acknowledge_cursor(quick_client(http_.origin()), "c9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kAcknowledgementRejected);
  EXPECT_EQ(metadata(kCursorMarkerKey), "0") << "a refused acknowledgement writes nothing";
}

TEST_F(EventIngestionTest, PagesFollowUntilTheServerHasNoMoreOrFourWereRead) {
  struct Case {
    std::string name;
    std::vector<Reply> pages;
    std::size_t requests;
    std::string cursor;
    bool more;
    Rows stored;
  };
  // The second case offers five pages that all say has_more. The pass stops after the fourth,
  // returns p4 and reports more_pages, so event 5 is neither requested nor stored.
  const std::vector<Case> cases = {
      {"one page",
       {{200, page_json({event_json(1, cipher(1)), event_json(2, cipher(2))}, "p1", false)}},
       1, "p1", false, {{"1"}, {"2"}}},
      {"five pages with more",
       {{200, page_json({event_json(1, cipher(1))}, "p1", true)},
        {200, page_json({event_json(2, cipher(2))}, "p2", true)},
        {200, page_json({event_json(3, cipher(3))}, "p3", true)},
        {200, page_json({event_json(4, cipher(4))}, "p4", true)},
        {200, page_json({event_json(5, cipher(5))}, "p5", true)}},
       4, "p4", true, {{"1"}, {"2"}, {"3"}, {"4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use sequences 1 and 2, so rows left by the first would hide events the second
    // failed to store.
    delivery::testing::execute(store_.path, "DELETE FROM cached_events");
    serve_pages(c.pages);
    // The first case has already used up an answer; without the reset the second would begin at
    // its p2 page.
    served_ = 0;
    const std::size_t before = sync_targets().size();
    auto outcome = receive();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(sync_targets().size() - before, c.requests);
    EXPECT_EQ(outcome->cursor, c.cursor);
    EXPECT_EQ(outcome->more_pages, c.more);
    EXPECT_EQ(outcome->received, c.stored.size());
    EXPECT_EQ(cached_sequences(), c.stored);
  }
  // Index 0 is the single request of the first case and index 1 opens the second case, without a
  // cursor as nothing was acknowledged. Index 2 is therefore the second page of that case, asked
  // for with the p1 its first page gave.
  EXPECT_EQ(sync_targets()[2], "/v2/sync?limit=250&cursor=p1") << "each page from the last";
}

TEST_F(EventIngestionTest, AStaleCursorIsRecoveredOncePerPass) {
  const Reply stale{409, R"({"code":"cursor_stale","message":"too old","retryable":true})"};
  const Reply good{200, page_json({event_json(1, cipher(1))}, "p1", false)};
  struct Case {
    std::string name;
    std::vector<Reply> pages;
    std::string error;  // empty: success
    std::vector<std::string> targets;
  };
  // The cases separate a stale cursor, which leads to a recover call and a new page request, from
  // other failures, which end the pass at the first request. When the retried page is stale too,
  // the conflict is returned instead of a second recover call.
  const std::vector<Case> cases = {
      {"stale then good", {stale, good}, "",
       {"/v2/sync?limit=250", "/v2/sync/cursor/recover", "/v2/sync?limit=250&cursor=recovered"}},
      {"stale twice", {stale, stale}, "v2 sync conflict cursor_stale: too old (retryable=true)",
       {"/v2/sync?limit=250", "/v2/sync/cursor/recover", "/v2/sync?limit=250&cursor=recovered"}},
      {"another conflict",
       {{409, R"({"code":"cursor_unknown","message":"gone","retryable":false})"}},
       "v2 sync conflict cursor_unknown: gone (retryable=false)", {"/v2/sync?limit=250"}},
      {"conflict without a body", {{409, "nope"}}, "decode v2 sync conflict", {"/v2/sync?limit=250"}},
      {"server down", {{503, ""}}, "v2 sync rejected: HTTP 503", {"/v2/sync?limit=250"}},
      {"page not a page", {{200, R"({"events":3})"}}, "decode v2 sync page", {"/v2/sync?limit=250"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_pages(c.pages);
    served_ = 0;
    const std::size_t before = sync_targets().size();
    auto outcome = receive();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
    } else {
      ASSERT_FALSE(outcome);
      // The decode errors may go on with details after this text, so the start alone is compared.
      EXPECT_THAT(outcome.error().to_string(), ::testing::StartsWith(c.error));
    }
    const auto targets = sync_targets();
    // The slice from before to the end holds this case's requests in order, so an extra recover
    // call or a repeated page request would fail here.
    EXPECT_EQ(std::vector<std::string>(targets.begin() + long(before), targets.end()), c.targets);
  }
  const auto recoveries = http_.requests();
  // The first two cases each made one recover request, as their target lists prove, so this loop
  // has bodies to check. The body is an empty object: the stale cursor is not sent along.
  for (const auto& request : recoveries) {
    if (request.target == "/v2/sync/cursor/recover") {
      EXPECT_EQ(request.body, "{}");
    }
  }
}

TEST_F(EventIngestionTest, EventsTheCacheCannotKeepAreLeftOutOfTheirPageAndLoggedById) {
  struct Case {
    std::string name;
    std::uint64_t sequence;
    std::string ciphertext;
    std::string created_at;
  };
  // 2^63 is one more than a signed 64-bit integer can hold. The two time cases fail only once
  // moved to UTC: 00:00:00+00:01 falls a minute before year 0000, and 23:59:59-01:00 lands in year
  // 10000. "+" belongs to standard base64, not the url form. "AAAAAAB" has 42 bits for 5 bytes,
  // and its B sets one of the 2 spare bits.
  const std::vector<Case> bad = {
      {"sequence 2^63", std::uint64_t{1} << 63, cipher(10), std::string(kEventTime)},
      {"first saved-messages sequence", 9'000'000'000'000'000'000u, cipher(11),
       std::string(kEventTime)},
      {"sequence inside the saved range", 9'100'000'000'000'000'000u, cipher(12),
       std::string(kEventTime)},
      {"before the year 0000 in UTC", 13, cipher(13), "0000-01-01T00:00:00+00:01"},
      {"after the year 9999 in UTC", 14, cipher(14), "9999-12-31T23:59:59-01:00"},
      {"padding", 15, cipher(15) + "=", std::string(kEventTime)},
      {"outside the alphabet", 16, "AAAA+AAA", std::string(kEventTime)},
      {"trailing bits", 17, "AAAAAAB", std::string(kEventTime)},
  };
  // Good events on both sides of each bound, around the bad ones.
  std::vector<std::string> events = {
      event_json(1, 1, cipher(1), "0000-01-01T00:01:00+00:01"),
      event_json(8'999'999'999'999'999'999u, 2, cipher(2), "9999-12-31T23:59:59+00:00")};
  // Bad events get ids 10 to 17, clear of the good ids 1 to 3, and keep the order of the table, so
  // entry i can be matched with log line i below.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    events.push_back(event_json(bad[i].sequence, 10 + static_cast<int>(i), bad[i].ciphertext,
                                bad[i].created_at));
  }
  // A good event after the bad ones shows that the rest of the page is still read once one has
  // been left out.
  events.push_back(event_json(3, cipher(3)));
  LogCapture log;
  serve_pages({{200, page_json(events, "p1", false)}});
  auto outcome = receive();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->cursor, "p1") << "the cursor moves past the bad events";
  // Event 3 came last in the page but sorts second. The largest row is one below the first
  // saved-messages sequence, so that bound is tested from both sides.
  EXPECT_EQ(cached_sequences(), (Rows{{"1"}, {"3"}, {"8999999999999999999"}}));

  // Reading the conversation back shows that the events at the two time limits can also be loaded,
  // not merely stored. The limit of 50 is well above the three expected.
  auto page =
      store::load_message_page(store_, conversation_id(1), delivery::testing::kOwnDevice, 50);
  ASSERT_TRUE(page) << page.error().to_string();
  std::vector<Uuid> shown;
  for (const wire::LocalMessage& message : *page) shown.push_back(message.client_event_id);
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre(event_id(1), event_id(2), event_id(3)));

  const auto lines = log.lines_with("skipped");
  // The exact count rules out a line for a good event as well as a missing one. It must hold
  // before lines[i] is used below.
  ASSERT_EQ(lines.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].name);
    EXPECT_THAT(lines[i], ::testing::HasSubstr(event_id(10 + static_cast<int>(i)).to_string()));
    EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr(bad[i].ciphertext)));
    EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr(bad[i].created_at)));
  }
}

TEST_F(EventIngestionTest, APageTooLongToReadFailsThePassAndKeepsTheEarlierPages) {
  // The spaces alone pass the limit by one byte, before the first brace is reached.
  const std::string huge(kSyncPageBodyLimit + 1, ' ');
  // The first page says has_more, which makes the pass go on to the oversized one.
  serve_pages({{200, page_json({event_json(1, cipher(1))}, "p1", true)}, {200, huge + "{}"}});
  auto outcome = receive();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(cached_sequences(), (Rows{{"1"}}));
  EXPECT_EQ(metadata(kSyncCursorKey), std::nullopt)
      << "nothing acknowledged: the next pass reads both pages again";

  serve_pages({{200, page_json({event_json(1, cipher(1))}, "p1", true)},
               {200, page_json({event_json(2, cipher(2))}, "p2", false)}});
  // The failed pass used up both answers. As it stored no cursor, the retry starts from the
  // beginning, and the server must do so too.
  served_ = 0;
  auto retried = receive();
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(cached_sequences(), (Rows{{"1"}, {"2"}})) << "the page read again is stored once";
}

TEST_F(EventIngestionTest, ConversationsAreStoredByKindBeforeAnyPage) {
  const std::string members = fmt::format(R"(["{}","{}"])", device_id(1).to_string(),
                                          device_id(2).to_string());
  // The title argument is a whole JSON member with its trailing comma, or nothing, so conversation
  // 1 has no title key at all.
  const auto conversation = [&](int n, std::string_view kind, std::string_view title) {
    return fmt::format(
        R"({{"conversation_id":"{}","kind":"{}",{}"member_device_ids":{},"created_at":"2023-11-14T22:13:20Z"}})",
        conversation_id(n).to_string(), kind, title, members);
  };
  // Conversation 5's title is Unicode white space only (U+3000, U+0085), blank by the
  // store's rule as much as conversation 3's blanks are.
  conversations_ = {200, fmt::format(R"({{"conversations":[{},{},{},{},{}]}})",
                                     conversation(1, "direct", ""),
                                     conversation(2, "group", R"("title":"Team",)"),
                                     conversation(3, "group", R"("title":"   ",)"),
                                     conversation(4, "channel", R"("title":"News",)"),
                                     conversation(5, "group", R"("title":"\u3000\u0085",)"))};
  auto received = receive();
  ASSERT_TRUE(received) << received.error().to_string();
  // Conversation 4 is missing from the expected rows: a channel in the list is passed over without
  // failing the pass.
  const Rows stored = rows("SELECT conversation_id, kind FROM local_conversations ORDER BY 1");
  EXPECT_EQ(stored, (Rows{{conversation_id(1).to_string(), "direct"},
                          {conversation_id(2).to_string(), "group"},
                          {conversation_id(3).to_string(), "group"},
                          {conversation_id(5).to_string(), "group"}}));
  EXPECT_EQ(rows(fmt::format("SELECT title FROM local_conversations WHERE conversation_id='{}'",
                             conversation_id(2).to_string())),
            (Rows{{"Team"}}));
  // This rules out the blank title without fixing what stands in its place. An empty result would
  // also differ, but the check above has shown that the row exists.
  EXPECT_NE(rows(fmt::format("SELECT title FROM local_conversations WHERE conversation_id='{}'",
                             conversation_id(3).to_string())),
            (Rows{{"   "}}))
      << "a blank title is not stored";
  EXPECT_NE(rows(fmt::format("SELECT title FROM local_conversations WHERE conversation_id='{}'",
                             conversation_id(5).to_string())),
            (Rows{{"\u3000\u0085"}}))
      << "a title of Unicode white space is not stored";

  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  // "[]" is valid JSON but an array where an object is expected, so it tests the shape of the
  // reply and not its syntax.
  const std::vector<Case> failures = {
      {"refused", {500, ""}, "v2 conversation discovery rejected"},
      {"unreadable", {200, "[]"}, "decode v2 conversations"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    conversations_ = c.reply;
    const std::size_t before = sync_targets().size();
    auto outcome = receive();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().to_string(), ::testing::StartsWith(c.error));
    EXPECT_EQ(sync_targets().size(), before) << "no page without the conversation list";
  }
}

// Another account chooses a group's title and members; one the store refuses must not keep
// this device from the other conversations or from its events.
TEST_F(EventIngestionTest, AConversationTheStoreRefusesIsSkippedAndTheRestGoOn) {
  const auto members = [](std::initializer_list<int> devices) {
    std::string out;
    for (const int d : devices) out += (out.empty() ? "\"" : ",\"") + device_id(d).to_string() + "\"";
    return "[" + out + "]";
  };
  const auto group = [&](int n, std::string_view title, std::string_view member_list) {
    return fmt::format(
        R"({{"conversation_id":"{}","kind":"group","title":"{}","member_device_ids":{},"created_at":"2023-11-14T22:13:20Z"}})",
        conversation_id(n).to_string(), title, member_list);
  };
  const std::string two = members({1, 2});
  // The refused conversations stand on both sides of the acceptable 7: group 5 has a title of 300
  // characters and group 6 names device 2 twice.
  conversations_ = {
      200, fmt::format(R"({{"conversations":[{},{},{},{}]}})", group(5, std::string(300, 'x'), two),
                       group(6, "Twice", members({1, 2, 2})), group(7, "Team", two),
                       group(8, "\u3000", two))};
  serve_pages({{200, page_json({event_json(1, cipher(1))}, "p1", false)}});
  LogCapture log;
  auto outcome = receive();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->cursor, "p1");
  EXPECT_EQ(cached_sequences(), (Rows{{"1"}})) << "the pages are read after a refusal";
  EXPECT_EQ(rows(fmt::format("SELECT title FROM local_conversations WHERE conversation_id='{}'",
                             conversation_id(7).to_string())),
            (Rows{{"Team"}}))
      << "a conversation after the refused ones is stored";
  // count(*) returns a row even when nothing matches, so absence shows as "0" and not as an empty
  // result.
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM local_conversations WHERE conversation_id = "
                             "'{}'",
                             conversation_id(6).to_string())),
            (Rows{{"0"}}));
  EXPECT_THAT(log.lines_with("conversation " + conversation_id(6).to_string() + " skipped"),
              ::testing::SizeIs(1));
  // A title too long to keep leaves the group with its members under its default title.
  EXPECT_EQ(rows(fmt::format("SELECT kind, title FROM local_conversations WHERE "
                             "conversation_id='{}'",
                             conversation_id(5).to_string())),
            (Rows{{"group", "Группа " + conversation_id(5).to_string().substr(0, 8)}}));
  EXPECT_THAT(log.lines_with("conversation " + conversation_id(5).to_string() +
                             " keeps its default title"),
              ::testing::SizeIs(1));
  // A run of eight x is enough to catch a shortened title in the log as well as the full one.
  EXPECT_THAT(log.lines_with("xxxxxxxx"), ::testing::IsEmpty()) << "the title is not logged";
}

}  // namespace
}  // namespace zb::sync::testing
