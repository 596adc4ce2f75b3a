// The devserver's stream endpoints: pages from a cursor with `has_more`, acknowledgement, the
// stale-cursor answer and its recovery, read with the client's own records.

#include <gtest/gtest.h>

#include "devserver/messaging_api.hpp"
#include "zb/base/base64.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::test {
namespace {

// The number becomes the last twelve digits of the id, padded with zeros: 3 gives
// "e0000000-0000-4000-8000-000000000003". Decimal digits are valid hexadecimal, so parsing
// succeeds for numbers of up to twelve digits, and `numbers` can read them back.
Uuid event_number(int n) {
  return Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

// One device sends and another reads, within one direct conversation. Each test starts with an
// empty stream for the reader and fills it through `send_events`.
class SyncEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    for (std::optional<MessagingDevice>* device : {&sender, &reader}) {
      auto ready = ready_device(*server, random);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
    auto direct = create_conversation(*server, *sender, "direct", {reader->session.device_id});
    ASSERT_TRUE(direct) << direct.error().to_string();
    conversation = *direct;
    auto rosters = current_rosters(*server, *sender, conversation);
    ASSERT_TRUE(rosters);
    // Read once and used for each event afterwards, which works because no test here changes the
    // devices of the conversation.
    boundaries = rosters_json(*rosters);
  }

  // Stands in for an encrypted message with text that shows its number, for example "event 3", in
  // the unpadded URL alphabet. A test can then tell whether an event came back with its own
  // content.
  static std::string ciphertext_of(int n) {
    const std::string text = fmt::format("event {}", n);
    return base64_encode(Bytes(text.begin(), text.end()), Base64::url_unpadded);
  }

  // Events first..last to the reader, each ciphertext naming its number.
  void send_events(int first, int last) {
    // Events are posted one after another, each only after the last was accepted, so the order on
    // the stream is the order of their numbers.
    for (int n = first; n <= last; ++n) {
      auto reply = post(*server, "/v2/events",
                        event_body(event_number(n), conversation,
                                   {{reader->session.device_id, ciphertext_of(n)}}, boundaries),
                        sender->session.access_token);
      ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "");
    }
  }

  // The query comes with its own leading "?", or is empty for a request without parameters.
  Result<net::HttpResponse> page(std::string query) {
    return get(*server, "/v2/sync" + query, reader->session.access_token);
  }

  // The client event numbers of a page.
  static std::vector<int> numbers(const wire::SyncV2Response& page) {
    std::vector<int> out;
    for (const auto& event : page.events) {
      // The groups and dashes before the last group take 8+1+4+1+4+1+4+1 = 24 characters. The
      // rest, such as "000000000252", is read in base ten despite its leading zeros and gives 252.
      out.push_back(std::stoi(event.client_event_id.to_string().substr(24)));
    }
    return out;
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is noted by EXPECT and
  // an empty page is returned, which the caller's own checks then meet.
  wire::SyncV2Response read_page(std::string query) {
    auto reply = page(std::move(query));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "");
    auto read = wire::read<wire::SyncV2Response>(reply ? reply->body : "");
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : wire::SyncV2Response{};
  }

  unsigned acknowledge(const std::string& cursor) {
    auto reply = post(*server, "/v2/sync/ack", R"({"cursor":")" + cursor + R"("})",
                      reader->session.access_token);
    return reply ? reply->status : 0;
  }

  SeededRandom random{23};
  std::unique_ptr<DevserverProcess> server;
  std::optional<MessagingDevice> sender, reader;
  Uuid conversation;
  std::string boundaries;
};

TEST_F(SyncEndpoints, PagesFollowTheCursorUntilNothingMoreWaits) {
  send_events(1, 5);
  struct Step {
    std::vector<int> events;
    bool has_more;
  };
  // Five events at two a page: 1 and 2, then 3 and 4, then 5 alone with `has_more` already false,
  // and one request past the end that finds nothing.
  const std::vector<Step> steps = {{{1, 2}, true}, {{3, 4}, true}, {{5}, false}, {{}, false}};
  std::string cursor;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const wire::SyncV2Response got =
        read_page(cursor.empty() ? "?limit=2" : "?limit=2&cursor=" + cursor);
    EXPECT_EQ(numbers(got), steps[i].events);
    EXPECT_EQ(got.has_more, steps[i].has_more);
    // An empty page hands back the cursor it was asked with.
    if (steps[i].events.empty()) {
      EXPECT_EQ(got.next_cursor, cursor);
    }
    // Carried into the next request. The first request has no cursor yet and leaves the parameter
    // out, since an empty cursor is not the same as none.
    cursor = got.next_cursor;
  }
  // The events keep what the sender submitted.
  const wire::SyncV2Response all = read_page("?limit=250");
  // All five are back because the paging above acknowledged nothing, so a request without a cursor
  // still starts at the beginning.
  ASSERT_EQ(all.events.size(), 5u);
  EXPECT_EQ(all.events[2].ciphertext, ciphertext_of(3));
  EXPECT_EQ(all.events[2].event_order, 3u);
  EXPECT_EQ(all.events[2].sender_device_id, sender->session.device_id);
  EXPECT_LT(all.events[1].server_sequence, all.events[2].server_sequence);
}

// Keeps two things apart: the cursor in a request chooses where that one page starts, while the
// stored position moves through acknowledgement alone.
TEST_F(SyncEndpoints, AnUncursoredPageStartsAfterTheAcknowledgedPosition) {
  send_events(1, 4);
  const wire::SyncV2Response first = read_page("?limit=3");
  ASSERT_EQ(numbers(first), (std::vector<int>{1, 2, 3}));
  // Reading alone moves nothing.
  EXPECT_EQ(numbers(read_page("?limit=250")), (std::vector<int>{1, 2, 3, 4}));
  // The cursor stands after event 3, so the next page without one holds just event 4.
  EXPECT_EQ(acknowledge(first.next_cursor), 204u);
  EXPECT_EQ(numbers(read_page("?limit=250")), (std::vector<int>{4}));
  // An older cursor acknowledged later does not move the position back.
  const wire::SyncV2Response one = read_page("?limit=1&cursor=" + first.next_cursor);
  EXPECT_EQ(acknowledge(one.next_cursor), 204u);
  EXPECT_EQ(numbers(read_page("")), std::vector<int>{});
  // This cursor stands after event 3 while the position is already after event 4. It is accepted
  // with 204, yet event 4 must not come back.
  EXPECT_EQ(acknowledge(first.next_cursor), 204u);
  EXPECT_EQ(numbers(read_page("")), std::vector<int>{});
}

// A limit above the maximum is cut down and not refused, while zero or text is 400. A cursor that
// cannot be used is 409, whether unreadable or past the end, but a body without a cursor is 400.
TEST_F(SyncEndpoints, RequestStatuses) {
  send_events(1, 1);
  // The cursor after the single event. Reading it moves nothing; the "ack" case below does.
  const std::string cursor = read_page("").next_cursor;
  struct Case {
    std::string name;
    net::HttpMethod method;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> bearer;
    unsigned status;
  };
  const std::string token = reader->session.access_token;
  const auto get_page = [&](std::string name, std::string query, unsigned status,
                            std::optional<std::string> bearer) {
    return Case{std::move(name), net::HttpMethod::get, "/v2/sync" + query, std::nullopt,
                std::move(bearer), status};
  };
  const auto ack = [&](std::string name, std::string body, unsigned status,
                       std::optional<std::string> bearer) {
    return Case{std::move(name), net::HttpMethod::post, "/v2/sync/ack", std::move(body),
                std::move(bearer), status};
  };
  const std::vector<Case> cases = {
      get_page("page", "?limit=250", 200, token),
      get_page("page_without_limit", "", 200, token),
      get_page("limit_beyond_a_page", "?limit=100000", 200, token),
      get_page("page_no_bearer", "?limit=250", 401, std::nullopt),
      get_page("limit_zero", "?limit=0", 400, token),
      get_page("limit_not_a_number", "?limit=ten", 400, token),
      get_page("cursor_beyond_the_end", "?cursor=s0.9", 409, token),
      get_page("cursor_unreadable", "?cursor=abc", 409, token),
      ack("ack", R"({"cursor":")" + cursor + R"("})", 204, token),
      ack("ack_no_bearer", R"({"cursor":")" + cursor + R"("})", 401, std::nullopt),
      ack("ack_unreadable_cursor", R"({"cursor":"s0"})", 409, token),
      ack("ack_without_cursor", "{}", 400, token),
      {"recover", net::HttpMethod::post, "/v2/sync/cursor/recover", "{}", token, 200},
      {"recover_no_bearer", net::HttpMethod::post, "/v2/sync/cursor/recover", "{}", std::nullopt,
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(*server, {c.method, c.path, c.body, c.bearer, {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  // A page never holds more than 250 events, however many are asked for.
  send_events(2, 252);
  // The "ack" case moved the position past event 1, so events 2 to 252 wait. These are 251, one
  // more than a page holds, which makes `has_more` true.
  const wire::SyncV2Response big = read_page("?limit=100000");
  EXPECT_EQ(big.events.size(), 250u);
  EXPECT_TRUE(big.has_more);
}

TEST_F(SyncEndpoints, AStaleCursorIsAnsweredAsTheClientExpectsAndRecovered) {
  send_events(1, 3);
  const wire::SyncV2Response first = read_page("?limit=2");
  // Moves the position past event 2, so that recovery has a place other than the beginning to
  // return to.
  ASSERT_EQ(acknowledge(first.next_cursor), 204u);
  auto stale = post(*server,
                    "/test-hooks/devices/" + reader->session.device_id.to_string() + "/stale-cursor",
                    "");
  ASSERT_TRUE(stale && stale->status == 200);

  // The cursor held so far now meets 409 with the conflict body the client reads.
  auto refused = page("?limit=250&cursor=" + first.next_cursor);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409u);
  auto conflict = wire::read<wire::SyncErrorResponse>(refused->body);
  ASSERT_TRUE(conflict) << refused->body;
  EXPECT_EQ(conflict->code, "cursor_stale");
  EXPECT_TRUE(conflict->retryable);
  // Acknowledging with a stale cursor is refused just as reading with it is.
  EXPECT_EQ(acknowledge(first.next_cursor), 409u);

  // Recovery hands out a cursor at the acknowledged position.
  auto recovered = post(*server, "/v2/sync/cursor/recover", "{}", reader->session.access_token);
  ASSERT_TRUE(recovered && recovered->status == 200);
  auto cursor = wire::read<wire::RecoverCursorResponse>(recovered->body);
  ASSERT_TRUE(cursor) << recovered->body;
  // Recovery must issue a new cursor, as the old one would run into the same conflict again.
  EXPECT_NE(cursor->cursor, first.next_cursor);
  const wire::SyncV2Response rest = read_page("?limit=250&cursor=" + cursor->cursor);
  // Event 3 alone remains: events 1 and 2 are not repeated, and the one still unread is not lost.
  EXPECT_EQ(numbers(rest), std::vector<int>{3});
  EXPECT_EQ(acknowledge(rest.next_cursor), 204u);
}

}  // namespace
}  // namespace zb::test
