// The blob upload's retries and back-off, and the pending upload pass, against loopback servers
// that answer exactly as each case needs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blob_test_support.hpp"
#include "delivery/delivery_test_support.hpp"
#include "delivery/loopback_server.hpp"
#include "zb/base/clock.hpp"
#include "zb/crypto/sealing/attachment.hpp"
#include "zb/delivery/blob_upload.hpp"
#include "zb/delivery/pending_uploads.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::blobs::testing {
namespace {

using delivery::testing::DeliveryTest;
using delivery::testing::json_reply;
using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using delivery::testing::Rows;
using std::chrono::milliseconds;

const std::string kBlobId = "5a0c6e2e-1f8b-4d0a-9c7e-3b2a1f0e9d8c";

// The reply of a server that stored `size` bytes.
Reply stored(std::size_t size) {
  // The size is whatever the caller passes, so a test can acknowledge a length other than the one
  // it received.
  return json_reply(fmt::format(R"({{"blob_id":"{}","ciphertext_size":{}}})", kBlobId, size), 201);
}

// The decoded length of the "ciphertext" member of an upload body.
std::size_t ciphertext_length(const std::string& body) {
  // The body must contain this member, as the search result is used unchecked. Base64 has no
  // quotation mark, so the next one ends the value: a member holding +/8= gives the length 2.
  const std::string key = R"("ciphertext":")";
  const auto start = body.find(key) + key.size();
  const auto text = body.substr(start, body.find('"', start) - start);
  return base64_decode(text, Base64::std_padded).value().size();
}

// Records every wait and returns at once.
struct RecordingSleeper {
  std::vector<milliseconds> waits;
  std::function<void()> after_wait;
  // The returned callable points back to this object, which therefore has to outlive the upload
  // that uses it.
  Sleeper sleeper() {
    return [this](milliseconds wait) -> boost::asio::awaitable<void> {
      // The wait is recorded before the hook runs, so a hook that looks at waits.size() already
      // counts the current wait.
      waits.push_back(wait);
      if (after_wait) after_wait();
      co_return;
    };
  }
};

class BlobUploadTest : public DeliveryTest {
 protected:
  // Runs the upload to its end with the recording sleeper, so the cases with eight attempts spend
  // no real time in back-off.
  Result<wire::UploadBlobResponse> upload(const std::string& origin, const Bytes& ciphertext) {
    return run(delivery::upload_blob(api_client(origin), conversation_, ciphertext,
                                     sleeper_.sleeper()));
  }

  const Uuid conversation_ = delivery::testing::conversation_id(1);
  RecordingSleeper sleeper_;
};

TEST_F(BlobUploadTest, RetriesOnlyTransientStatusesWithTheFixedBackOff) {
  // The wait doubles from 500 ms and is capped at 10 s: after 8000 the next would be 16000, so
  // 10000 is used. Eight attempts have seven gaps, hence seven entries.
  const std::vector<milliseconds> all_waits = {milliseconds(500),  milliseconds(1000),
                                               milliseconds(2000), milliseconds(4000),
                                               milliseconds(8000), milliseconds(10000),
                                               milliseconds(10000)};
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // in order; the last one repeats
    std::size_t requests;
    std::vector<milliseconds> waits;
    std::optional<std::string> error;  // none: success
  };
  // The statuses 408, 429, 500, 502 and 503 are tried again. A 404, a 413, a redirect, or a
  // success whose body cannot be decoded ends the upload at the first reply. When the replies
  // differ, the error names the last one: seven 500 and then a 502 report 502.
  const std::vector<Case> cases = {
      {"201 ends at once", {stored(3)}, 1, {}, std::nullopt},
      {"503 then 200", {Reply{503, ""}, stored(3)}, 2, {milliseconds(500)}, std::nullopt},
      {"429 then 200", {Reply{429, ""}, stored(3)}, 2, {milliseconds(500)}, std::nullopt},
      {"408 then 200", {Reply{408, ""}, stored(3)}, 2, {milliseconds(500)}, std::nullopt},
      {"eight 503", {Reply{503, ""}}, 8, all_waits, "blob server returned HTTP 503"},
      {"seven 500 then 502", {Reply{500, ""}, Reply{500, ""}, Reply{500, ""}, Reply{500, ""},
        Reply{500, ""}, Reply{500, ""}, Reply{500, ""}, Reply{502, ""}},
       8, all_waits, "blob server returned HTTP 502"},
      {"404 is final", {Reply{404, ""}}, 1, {}, "HTTP status 404 from POST "},
      {"413 is final", {Reply{413, ""}}, 1, {}, "HTTP status 413 from POST "},
      {"302 is final", {Reply{302, ""}}, 1, {}, "blob server answered HTTP 302"},
      {"200 not JSON", {Reply{200, "stored"}}, 1, {}, "decode blob upload response"},
      {"200 without blob_id", {json_reply(R"({"ciphertext_size":3})")}, 1, {},
       "decode blob upload response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> served = 0;
    LoopbackServer server(pki_.loopback(), [&](const ReceivedRequest&) {
      const std::size_t n = served++;
      // The index is clamped to the last reply. With a single 503 in the list, the eighth request
      // has n = 7 and still gets entry 0; with eight replies it gets entry 7.
      return c.replies[std::min(n, c.replies.size() - 1)];
    });
    // The sleeper belongs to the fixture, so waits from the previous case would otherwise be
    // counted in this one.
    sleeper_.waits.clear();
    auto result = upload(server.origin(), {0, 1, 2});
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(sleeper_.waits, c.waits);
    if (c.error) {
      ASSERT_FALSE(result);
      // Only the start is compared, because some of these messages go on with details that vary
      // from run to run, such as the address after POST.
      EXPECT_TRUE(result.error().outermost_phrase().starts_with(*c.error))
          << result.error().to_string();
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->blob_id.to_string(), kBlobId);
    }
  }
}

TEST_F(BlobUploadTest, BodyNamesTheConversationFirstAndCarriesPaddedBase64) {
  // The server acknowledges zero bytes even for the two-byte case, and the upload still succeeds.
  // Comparing the acknowledged size is thus left to the caller; the pending pass tests below cover
  // it.
  LoopbackServer server(pki_.loopback(), [](const ReceivedRequest&) { return stored(0); });
  struct Case {
    Bytes ciphertext;
    std::string base64;
  };
  // The bytes fb ff encode to +/8=, which holds both characters that differ in the URL alphabet as
  // well as a padding sign. The empty ciphertext must still be sent, as an empty string.
  for (const Case& c : std::vector<Case>{{{}, ""}, {{0xfb, 0xff}, "+/8="}}) {
    ASSERT_TRUE(upload(server.origin(), c.ciphertext));
    const ReceivedRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/blobs");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer token-1");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    // The whole body is compared byte for byte, so a changed member order or added white space
    // fails here.
    EXPECT_EQ(request.body, R"({"conversation_id":")" + conversation_.to_string() +
                                R"(","ciphertext":")" + c.base64 + R"("})");
  }
}

TEST_F(BlobUploadTest, AServerThatRefusesSevenTimesIsReachedOnTheEighthAttempt) {
  const std::string origin = refused_origin();
  // The port follows the last colon, since the scheme has a colon of its own. The late server must
  // listen on this same port, because the client keeps the origin it was given.
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  std::optional<LoopbackServer> server;
  sleeper_.after_wait = [&] {
    // The seventh wait lies between the seventh refusal and the eighth attempt. Starting the
    // server inside that wait makes the eighth attempt the first one that can connect.
    if (sleeper_.waits.size() == 7) {
      server.emplace(pki_.loopback(), [](const ReceivedRequest&) { return stored(1); }, port);
    }
  };
  auto result = upload(origin, {9});
  ASSERT_TRUE(result) << result.error().to_string();
  milliseconds total{0};
  for (milliseconds wait : sleeper_.waits) total += wait;
  // All seven waits add up to this: 500 + 1000 + 2000 + 4000 + 8000 + 10000 + 10000. A smaller
  // total would mean that fewer refusals were retried.
  EXPECT_EQ(total, milliseconds(35'500));
}

TEST_F(BlobUploadTest, RefusedConnectionsEndWithTheClientsOfflineError) {
  auto result = upload(refused_origin(), {9});
  ASSERT_FALSE(result);
  // After the last attempt the error must still be recognisable as an offline error and not be
  // hidden behind a retry message.
  EXPECT_TRUE(delivery::is_offline_error(result.error())) << result.error().to_string();
  EXPECT_EQ(sleeper_.waits.size(), 7u);
}

// A pass over the pending upload queue with one peer device in the roster.
class PendingUploadPassTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    server_.emplace(pki_.loopback(), [this](const ReceivedRequest& request) { return serve(request); });
    server_->set_reply_observer(delivery::testing::pin_served_rosters(store_));
  }

  // A GET gets the roster, with the peer first and any further devices after it. Every other
  // request counts as a blob upload: it is turned away while busy replies are left, and otherwise
  // stored.
  Reply serve(const ReceivedRequest& request) {
    if (request.method == "GET") {
      std::vector<std::pair<Uuid, std::string>> devices = {{peer_.device_id, peer_.key_bundle()}};
      devices.insert(devices.end(), more_devices_.begin(), more_devices_.end());
      return json_reply(delivery::testing::roster_json(
          conversation_,
          {{delivery::testing::account_id(2), 1, delivery::testing::head_hash(1), 0, devices}}));
    }
    if (busy_replies_ > 0) {
      --busy_replies_;
      return Reply{503, ""};
    }
    // The acknowledged size is the real decoded length plus ack_error_, so 0 gives a true
    // acknowledgement and 1 one that is a byte too large.
    return stored(ciphertext_length(request.body) + ack_error_);
  }

  // Writes the staging file first and then queues a row that points to it, as the pass reads the
  // file through the row. The path is returned so that a test can remove the file or check that it
  // is gone.
  std::filesystem::path stage(const Uuid& event, std::string_view kind, const Bytes& bytes,
                              std::optional<std::uint32_t> duration = std::nullopt,
                              std::string_view preview = "{}") {
    const auto path = folder_.path() / (event.to_string() + ".staged");
    write_file(path, bytes);
    // A fatal assertion cannot be used here, because the function returns a value.
    EXPECT_TRUE(store::enqueue_pending_upload(store_, event, conversation_, kind, path, "a.bin",
                                              "application/octet-stream", duration,
                                              delivery::testing::bytes_of(preview), kStaged));
    return path;
  }

  // Counts every blob request since the server started, including those answered with 503, so a
  // test with several passes compares the count before and after.
  std::size_t blob_uploads() const {
    return static_cast<std::size_t>(std::ranges::count(
        server_->requests(), std::string("/v1/blobs"), &ReceivedRequest::target));
  }

  Rows upload_row(const Uuid& event) {
    return rows(fmt::format("SELECT last_error, attempt_count FROM pending_upload_messages "
                            "WHERE client_event_id = '{}'",
                            event.to_string()));
  }

  // The sleeper and the random source are always replaced by the fixture's, whatever the caller
  // set; the other options, such as the clock and the renewal interval, are kept.
  Result<std::uint32_t> pass(
      delivery::PendingUploadOptions options = {},
      const net::HttpClientSettings& settings = delivery::testing::kTestClientSettings) {
    options.sleep = sleeper_.sleeper();
    options.random = &random_;
    net::ApiClient client = api_client(server_->origin());
    // The client is swapped for one built from the given settings, which lets a test allow a
    // longer request than the usual test settings.
    client.http_client = net::HttpClient::build(settings).value();
    return run(delivery::process_pending_uploads(client, kNow, 8, options));
  }

  // The end of the row's lease as stored, "NULL" while no pass holds it.
  std::string upload_lease(const Uuid& event) const {
    const Rows found = rows(fmt::format(
        "SELECT lease_until_ms FROM pending_upload_messages WHERE client_event_id = '{}'",
        event.to_string()));
    // An absent row gives an empty string, which differs from NULL for a row without a lease.
    // Neither can equal a lease time written as a number.
    return found.empty() ? std::string() : found[0][0];
  }

  bool in_outbox(const Uuid& event) {
    auto status = store::outbox_item_status(store_, event);
    // A lookup that fails counts as not in the outbox, the same as an item that is not found.
    return status && status->has_value();
  }

  static constexpr std::int64_t kNow = 1'800'000'000'000;
  // Staged a while before the pass, so that every row of the conversation is due.
  static constexpr std::int64_t kStaged = kNow - 60'000;
  const Uuid conversation_ = delivery::testing::conversation_id(1);
  delivery::testing::Peer peer_ = make_peer(delivery::testing::device_id(2));
  // The server is built in SetUp, after the identity exists, and can be reset early by a test
  // whose handler refers to local variables.
  std::optional<LoopbackServer> server_;
  RecordingSleeper sleeper_;
  // Number of uploads still to be answered with 503; each such answer lowers it by one.
  int busy_replies_ = 0;
  std::size_t ack_error_ = 0;
  // Listed in the roster after `peer_`.
  std::vector<std::pair<Uuid, std::string>> more_devices_;
};

TEST_F(PendingUploadPassTest, FinishedRowsGoToTheOutboxAndTheirFilesAreRemoved) {
  const Uuid file_event = delivery::testing::event_id(1);
  const Uuid voice_event = delivery::testing::event_id(2);
  const auto file_path = stage(file_event, "attachment", seeded_bytes(2000, 1));
  const auto voice_path = stage(voice_event, "voice", wav_file(24'000), 1500);
  auto finished = pass();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(*finished, 2u);
  for (const Uuid& event : {file_event, voice_event}) {
    EXPECT_TRUE(in_outbox(event));
    // No path for the event means that its row has left the pending queue, so a later pass cannot
    // send the message a second time.
    EXPECT_FALSE(store::pending_upload_path(store_, event).value().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(file_path));
  EXPECT_FALSE(std::filesystem::exists(voice_path));
}

TEST_F(PendingUploadPassTest, FailuresAreRecordedAndTheRowStays) {
  struct Case {
    std::string name;
    std::string kind;
    std::size_t ack_error;
    bool remove_staged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"size acknowledgement off by one", "attachment", 1, false,
       "server blob size acknowledgement mismatch"},
      {"voice note staging file gone", "voice", 0, true, "read staged voice note"},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid event = delivery::testing::event_id(n++);
    ack_error_ = c.ack_error;
    const auto path = stage(event, c.kind,
                            c.kind == "voice" ? wav_file(24'000) : seeded_bytes(100, 2), 1500);
    // The file is removed after the row was queued, so the pass finds a row whose file no longer
    // exists.
    if (c.remove_staged) std::filesystem::remove(path);
    auto finished = pass();
    // A failing row does not fail the pass: the call succeeds with a count of 0, and the reason is
    // stored in the row together with its attempt count.
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(*finished, 0u);
    EXPECT_FALSE(in_outbox(event));
    EXPECT_EQ(upload_row(event), (Rows{{c.error, "1"}}));
    // The row would otherwise stay in the queue and could be taken up by the pass of the next
    // case.
    ASSERT_TRUE(store::delete_pending_upload(store_, event));
  }
}

// A group as large as a fan-out takes gets the upload: five other devices, one envelope each;
// one device more than that fails the row before the staging file is read.
TEST_F(PendingUploadPassTest, AGroupOfUpTo127OtherDevicesTakesTheUpload) {
  std::vector<delivery::testing::Peer> others;
  // Devices 3 to 6 are four, and with peer_ they make the five recipients whose envelopes are
  // counted below.
  for (int n = 3; n <= 6; ++n) others.push_back(make_peer(delivery::testing::device_id(n)));
  for (const auto& other : others) more_devices_.emplace_back(other.device_id, other.key_bundle());
  const Uuid event = delivery::testing::event_id(1);
  stage(event, "attachment", seeded_bytes(300, 5));
  auto finished = pass();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(*finished, 1u);
  const Rows stored = rows("SELECT CAST(ciphertext AS TEXT) FROM outbox");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(wire::read<wire::V2OutboxPayload>(stored[0][0]).value().envelopes.size(), 5u);

  more_devices_.clear();
  // These entries come on top of peer_, so the roster holds exactly one recipient more than the
  // limit.
  for (int n = 0; n < int(delivery::kMaxFanOutRecipients); ++n) {
    // The key bundle is not a usable one. The expected error is still about the count, so the
    // count has to be checked before the bundles are read.
    more_devices_.emplace_back(delivery::testing::device_id(100 + n), "x");
  }
  const Uuid too_many = delivery::testing::event_id(2);
  stage(too_many, "attachment", seeded_bytes(300, 6));
  // The first message has already uploaded its blob, so the check at the end is for an unchanged
  // count, not for zero.
  const std::size_t uploads = blob_uploads();
  finished = pass();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(*finished, 0u);
  EXPECT_EQ(upload_row(too_many),
            (Rows{{"verified upload roster has invalid recipient count", "1"}}));
  EXPECT_EQ(blob_uploads(), uploads);
}

// A thumbnail that can never pass fails the row before any blob goes to the server, whether
// the file would go as one blob or in chunks.
TEST_F(PendingUploadPassTest, AThumbnailIsCheckedBeforeAnyBlobIsUploaded) {
  const Bytes image = seeded_bytes(200, 7);
  const std::string preview =
      fmt::format(R"({{"thumbnail_mime":"image/gif","thumbnail_data":"{}"}})",
                  base64_encode(image, Base64::std_unpadded));
  // The expected text is taken from the validator itself, so the test follows its wording; the
  // assertion after it makes sure this thumbnail really is refused.
  const auto refusal = crypto::validate_attachment_thumbnail("image/gif", image);
  ASSERT_FALSE(refusal);
  // The first size fits into one blob. The second is one byte above the limit for a whole file and
  // so would take the chunked way.
  const std::vector<std::size_t> sizes = {300, crypto::kMaxWholeAttachmentSize + 1};
  int n = 1;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Uuid event = delivery::testing::event_id(n++);
    stage(event, "attachment", Bytes(size, 0x42), std::nullopt, preview);
    auto finished = pass();
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(*finished, 0u);
    EXPECT_EQ(upload_row(event), (Rows{{refusal.error().outermost_phrase(), "1"}}));
  }
  // Checked once after both sizes, so a single blob sent for either of them fails the test.
  EXPECT_EQ(blob_uploads(), 0u);
}

// While the upload waits out its back-off, time passes beyond the 30-second lease; a second
// sender claiming the queue then must not get the row, because the lease was renewed.
TEST_F(PendingUploadPassTest, TheLeaseIsRenewedWhileTheUploadRuns) {
  const Uuid event = delivery::testing::event_id(1);
  stage(event, "attachment", seeded_bytes(500, 3));
  ManualClock clock(kNow);
  // Three refusals mean three waits, and so three claims by the other sender.
  busy_replies_ = 3;
  std::vector<std::size_t> taken_by_other_sender;
  sleeper_.after_wait = [&] {
    // Counted from kNow, the claims come at 25, 50 and 75 seconds. The first lease ends at 30, so
    // without renewal the second claim would take the row.
    clock.advance(25'000);
    taken_by_other_sender.push_back(
        store::claim_pending_uploads(store_, clock.now_ms(), 8).value().size());
  };
  delivery::PendingUploadOptions options;
  options.clock = &clock;
  auto finished = pass(options);
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(*finished, 1u);
  // One entry per wait is expected, so the comparison also fails if the hook ran fewer or more
  // than three times.
  EXPECT_EQ(taken_by_other_sender, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_TRUE(in_outbox(event));
}

// One request that takes longer than the rest of the lease: the timer renews it meanwhile, so
// a second sender that claims the queue during the request does not get the row. The server
// holds the request while it moves the clock on, each time until the timer has renewed the
// lease at the clock's new time; the client's time-out leaves room for a loaded machine.
TEST_F(PendingUploadPassTest, TheLeaseIsRenewedDuringOneLongRequest) {
  const Uuid event = delivery::testing::event_id(1);
  stage(event, "attachment", seeded_bytes(500, 4));
  ManualClock clock(kNow);
  const auto renewed_at_the_clock = [&] {
    // The lease end must equal the clock's present time plus the lease length, so a renewal made
    // before the last advance does not count.
    const auto until = std::to_string(clock.now_ms() + store::kQueueLeaseMs);
    // The limit uses real time, because the manual clock stands still while this loop waits and
    // could never end it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (upload_lease(event) != until) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  };
  std::atomic<bool> held = false;
  std::atomic<bool> renewed = true;
  // Starting at -1 keeps a handler that never reached its claim from looking like a claim that got
  // no rows.
  std::atomic<int> taken_by_other_sender = -1;
  server_->set_handler([&](const ReceivedRequest& request) {
    // The exchange returns the former value, so only the first blob request is held; later ones go
    // straight to serve.
    if (request.target == "/v1/blobs" && !held.exchange(true)) {
      for (int step = 0; step < 2; ++step) {  // 40 s in all, past the lease taken at kNow
        clock.advance(20'000);
        // Waiting after each step matters. The lease taken at kNow lasts 30 seconds: at 20 it is
        // renewed to 50, so the step to 40 still falls within it. One jump of 40 seconds would
        // pass its end before the timer could act.
        if (!renewed_at_the_clock()) renewed = false;
      }
      taken_by_other_sender = static_cast<int>(
          store::claim_pending_uploads(store_, clock.now_ms(), 8).value().size());
    }
    return serve(request);
  });
  delivery::PendingUploadOptions options;
  options.clock = &clock;
  // The timer runs in real time while the lease is measured on the manual clock, so a short
  // interval makes a renewal follow soon after each step.
  options.lease_renewal_interval = milliseconds(50);
  // Each of the two polls may take up to 20 seconds of real time, 40 together, which stays below
  // the 60 seconds given here.
  auto finished = pass(options, {milliseconds(800), std::chrono::seconds(60)});
  server_.reset();  // no request outlives the handler's references
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(*finished, 1u);
  EXPECT_TRUE(renewed);
  EXPECT_EQ(taken_by_other_sender.load(), 0);
}

}  // namespace
}  // namespace zb::blobs::testing
