// The link cancellation against a scripted server: the statuses it counts as success, its two
// phrases, and the request it sends.

#include "backend/linking/account_device_tasks.hpp"

#include <gmock/gmock.h>

#include "delivery/loopback_server.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;

const Uuid kLink = Uuid::parse("15000000-0000-4000-8000-0000000000ab").value();
const Uuid kDevice = Uuid::parse("d5000000-0000-4000-8000-0000000000ab").value();

class LinkCancellationTest : public LinkingTest {
 protected:
  // Runs the cancellation to its end and folds two failure layers into one: a task that ends by a
  // fault becomes an error text of its own, so a test reads one outcome and cannot mistake a fault
  // for the server's refusal.
  DeviceLinkCancellation cancel(std::string origin) {
    const LinkingServices services = manual_services(std::move(origin));
    auto outcome = backend::run_worker_task(
        delete_device_link({{"unused.db"}, "token-1", kDevice}, kLink, services));
    if (!outcome) return std::unexpected(std::string("the cancel task ended by a fault"));
    return std::move(*outcome);
  }

  test::TestPki pki_;
  // Declared after pki_ because its initializer uses it. Until a test sets a handler each request
  // gets a 500, so a forgotten script cannot pass as a cancelled link.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
};

TEST_F(LinkCancellationTest, OnlyA2xxAnswerCancelsAndTheBodyIsNeverRead) {
  struct Row {
    unsigned status;
    std::string body;
    bool cancelled;
  };
  // 299 is the last status that counts as success, and 304 shows that a 3xx answer does not. A 200
  // with HTML still cancels, which a task that decoded the body would turn into a failure.
  const std::vector<Row> rows = {{204, "", true},
                                 {200, "<html>", true},
                                 {299, "", true},
                                 {304, "", false},
                                 {404, "unknown device link", false},
                                 {409, "{}", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    server_.set_handler([&row](const ReceivedRequest&) { return Reply{row.status, row.body}; });
    auto outcome = cancel(server_.origin());
    if (row.cancelled) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "device link cancellation rejected");
    }
  }
  // Nothing listens on port 1 of the loopback address.
  auto unanswered = cancel("https://127.0.0.1:1");
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "cancel device link");
}

TEST_F(LinkCancellationTest, TheRequestIsADeleteOfTheLinkWithTheBearerAndNoBody) {
  server_.set_handler([](const ReceivedRequest&) { return Reply{204, ""}; });
  ASSERT_TRUE(cancel(server_.origin()));
  const auto requests = server_.requests();
  // One request means no retry and no lookup before it; the assertion also guards the indexing
  // below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/v2/device-links/15000000-0000-4000-8000-0000000000ab");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(LinkCancellationTest, AnOriginThatIsNotCanonicalFailsBeforeAnyRequest) {
  auto outcome = cancel("http://127.0.0.1:1");
  ASSERT_FALSE(outcome);
  // The same port over https gives "cancel device link" in the first test, so this text shows that
  // the origin check ended the run, not the connection.
  EXPECT_EQ(outcome.error(), "multi-device server origin must be canonical HTTPS");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace linking_test
