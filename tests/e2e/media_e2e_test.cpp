// Files, voice notes and call signalling between two accounts on the real devserver: the
// sender's media delivery and call tasks send them, the recipient reads each event from its own
// device stream, opens it with its own encryption state and fetches the media with the fetch
// workers, byte for byte.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "backend/calls/call_signalling.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "blobs/blob_test_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/sync/event_ingestion.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::e2e {
namespace {

namespace asio = boost::asio;
using blobs::testing::read_file;
using blobs::testing::seeded_bytes;
using blobs::testing::wav_file;
using blobs::testing::write_file;

constexpr std::size_t kMiB = 1024 * 1024;

// Keeps the event id beside each result, so send() can check that the result belongs to the upload
// it queued.
class RecordedDelivery : public backend::MediaDeliveryResults {
 public:
  void post(backend::MediaKind, const Uuid& client_event_id,
            backend::MediaDeliveryResult result) override {
    posted.emplace_back(client_event_id, std::move(result));
  }
  std::vector<std::pair<Uuid, backend::MediaDeliveryResult>> posted;
};

// Each kind of fetch has its own list, so a result posted through the wrong callback leaves the
// expected list empty and the size check fails.
class RecordedFetches : public backend::MediaFetchResults {
 public:
  void post_opened(const Uuid&, backend::CachedMediaResult result) override {
    opened.push_back(std::move(result));
  }
  void post_saved(const Uuid&, backend::MediaFetchResult result) override {
    saved.push_back(std::move(result));
  }
  void post_voice(const Uuid&, backend::CachedMediaResult result) override {
    voice.push_back(std::move(result));
  }
  std::vector<backend::CachedMediaResult> opened;
  std::vector<backend::MediaFetchResult> saved;
  std::vector<backend::CachedMediaResult> voice;
};

// The stand-in for the call engine: it keeps the side each session ran as and ends the call
// at once.
class RecordingCallEngine : public backend::CallEngine {
 public:
  // The body runs only once the call task awaits it, so a role in the list means the session was
  // really started, not just requested. Returning success at once lets the task go on as after a
  // finished call.
  asio::awaitable<Status> run_call_session(backend::CallSessionRequest request) override {
    roles.push_back(request.role);
    co_return Status{};
  }
  void drop_call_session() override {}
  std::vector<backend::CallRole> roles;
};

// The run time takes tasks that yield a Result, while a call task yields its own type with a
// string error. The lambda wraps one in the other: the outer result tells whether the run time
// finished, the inner one how the call task ended. The task is a parameter of the lambda, so the
// coroutine's frame owns it while it runs.
backend::CallTaskResult drive(asio::awaitable<backend::CallTaskResult> task) {
  net::WorkerRuntime runtime;
  auto outcome = runtime.run(
      [](asio::awaitable<backend::CallTaskResult> task)
          -> asio::awaitable<Result<backend::CallTaskResult>> { co_return co_await std::move(task); }(
          std::move(task)));
  EXPECT_TRUE(outcome) << outcome.error().to_string();
  // A run that failed outright is handed on as a failed call task, so the caller's own check on
  // the result fails too.
  return outcome.value_or(std::unexpected<std::string>("<no result>"));
}

// The tests share one chat on one server, so each message needs a number of its own: 1 and 2 are
// taken by the files, 10 by the voice note and 20 by the image.
Uuid event_number(int n) {
  return Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// One server, Alice and Bob, and the direct chat between them for the whole suite.
class MediaOnTheDevserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SeededRandom random(23);
    auto started = start_direct_chat(random);
    ASSERT_TRUE(started) << started.error().to_string();
    // The chat is moved to its final place first, and only then are the addresses of its accounts
    // taken. Pointers taken into `started` would be left at the moved-from copy.
    direct_ = new DirectChat(std::move(*started));
    server_ = direct_->server.get();
    alice_ = &direct_->alice;
    bob_ = &direct_->bob;
    chat_ = direct_->conversation;
  }
  static void TearDownTestSuite() {
    // This destroys the server object and both accounts, so `server_`, `alice_` and `bob_` must
    // not be used after it.
    delete direct_;
  }

  // The preview defaults to an empty JSON object, so a test can leave it off; only the thumbnail
  // test supplies one. A duration is given for voice notes and left empty for files.
  struct Staged {
    backend::MediaKind kind = backend::MediaKind::attachment;
    Bytes bytes;
    std::string file_name;
    std::string mime;
    std::optional<std::uint32_t> duration_ms;
    std::string preview = "{}";
  };

  // Queues the file as Alice's upload and runs the media delivery worker for it.
  void send(const Uuid& id, const Staged& staged) {
    // The id in the name keeps two sends of one test apart. The folder itself is new for each
    // test, since gtest builds a new fixture object every time.
    const auto path = folder_.path() / ("staged-" + id.to_string());
    write_file(path, staged.bytes);
    const bool voice = staged.kind == backend::MediaKind::voice_note;
    const std::int64_t now = test::now_ms();
    // A failed ASSERT in here ends only this helper; the calling test runs on to its own checks.
    ASSERT_TRUE(store::enqueue_pending_upload(
        alice_->store, id, chat_, voice ? "voice" : "attachment", path, staged.file_name,
        staged.mime, staged.duration_ms,
        {reinterpret_cast<const std::uint8_t*>(staged.preview.data()), staged.preview.size()},
        now));
    RecordedDelivery results;
    backend::run_media_delivery_worker(
        staged.kind,
        {alice_->store, alice_->origin, alice_->access_token, alice_->device_id,
         alice_->state_key, now, id},
        results);
    ASSERT_EQ(results.posted.size(), 1u);
    EXPECT_EQ(results.posted[0].first, id);
    EXPECT_EQ(results.posted[0].second,
              backend::MediaDeliveryResult(backend::MessageDelivered{true}));
  }

  // The entries of the recipient's stream in `conversation`, in stream order.
  static std::vector<wire::SyncV2Event> entries_in(const E2eAccount& recipient,
                                                   const Uuid& conversation) {
    // The hook returns acknowledged entries as well, so the stream still holds what earlier tests
    // sent.
    auto stream = device_stream(*server_, recipient.device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    std::vector<wire::SyncV2Event> found;
    // A failed read is recorded above and then treated as an empty stream. The loop runs over a
    // copy, so the entries can be moved out of it.
    for (wire::SyncV2Event& event : stream.value_or(std::vector<wire::SyncV2Event>{})) {
      if (event.conversation_id == conversation) found.push_back(std::move(event));
    }
    return found;
  }

  // Bob's stream entry of message `id`, opened with his own state.
  static Result<crypto::BoundContent> received(const Uuid& id) {
    // Matching by id, not by position, lets a test find its message whatever other tests have put
    // in the shared chat before it.
    for (const wire::SyncV2Event& event : entries_in(*bob_, chat_)) {
      if (event.client_event_id == id) return open_event(*bob_, event);
    }
    return fail("no stream entry of " + id.to_string());
  }

  // The media is fetched from Bob's side, with the opened record passed on as text. The
  // conversation is fixed to `chat_`, so this suits only content that arrived in the shared chat.
  static backend::MediaFetchInputs fetch_inputs(const crypto::BoundContent& content) {
    return {bob_->store,       bob_->origin, bob_->access_token,      bob_->device_id,
            bob_->state_key,   chat_,        content.client_event_id, text_of(content.body)};
  }

  static inline DirectChat* direct_ = nullptr;
  // The parts of `direct_` that the tests use.
  static inline test::DevserverProcess* server_ = nullptr;
  static inline E2eAccount* alice_ = nullptr;
  static inline E2eAccount* bob_ = nullptr;
  static inline Uuid chat_;
  test::TempDir folder_;
};

TEST_F(MediaOnTheDevserver, FilesArriveByteIdenticalInTheCacheAndWhereTheyAreSaved) {
  struct Case {
    std::string name;
    int event;
    std::size_t size;
    std::size_t chunks;
  };
  // The two cases cover both shapes of the record. A file of one byte lists no chunks, while 30 *
  // 1024 * 1024 = 31,457,280 bytes have to be listed as exactly four.
  const std::vector<Case> cases = {
      {"one byte", 1, 1, 0},
      {"30 MiB in chunks", 2, 30 * kMiB, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = event_number(c.event);
    // The size is passed as the second argument too, so the two cases differ in that input as well
    // as in length.
    const Bytes original = seeded_bytes(c.size, c.size);
    send(id, {backend::MediaKind::attachment, original, "report.pdf", "application/pdf",
              std::nullopt});

    auto content = received(id);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(content->content_kind, "attachment");
    EXPECT_EQ(content->sender_device_id, alice_->device_id);
    auto record = wire::read_attachment_content(text_of(content->body));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->file_name, "report.pdf");
    EXPECT_EQ(record->plaintext_size, c.size);
    EXPECT_EQ(record->chunks.size(), c.chunks);

    RecordedFetches results;
    // The test picks the cache path itself and hands it to the worker, using the folder and naming
    // helpers of the backend.
    const auto cache_path = backend::media_cache_folder(bob_->store) /
                            backend::attachment_cache_name(id, record->file_name);
    backend::run_open_attachment_worker(fetch_inputs(*content), cache_path, results);
    ASSERT_EQ(results.opened.size(), 1u);
    ASSERT_TRUE(results.opened[0]) << results.opened[0].error();
    // The worker reports a file URL and not a plain path, so the expected path is converted before
    // the comparison.
    EXPECT_EQ(*results.opened[0], backend::local_file_url(cache_path).value());
    EXPECT_TRUE(read_file(cache_path) == original);

    // Both cases save to this same path, so the 30 MiB save meets the one-byte file left by the
    // first case and has to replace it completely.
    const auto saved_path = folder_.path() / "saved.pdf";
    backend::run_save_attachment_worker(fetch_inputs(*content), saved_path, results);
    ASSERT_EQ(results.saved.size(), 1u);
    ASSERT_TRUE(results.saved[0]) << results.saved[0].error();
    EXPECT_TRUE(read_file(saved_path) == original);
  }
}

TEST_F(MediaOnTheDevserver, AVoiceNotePlaysByteIdentical) {
  const Uuid id = event_number(10);
  const Bytes wav = wav_file(24'000);
  // The 1500 given here is the duration expected back in the record below, so the two numbers have
  // to change together.
  send(id, {backend::MediaKind::voice_note, wav, "voice.wav", "audio/wav", 1500});

  auto content = received(id);
  ASSERT_TRUE(content) << content.error().to_string();
  EXPECT_EQ(content->content_kind, "voice");
  auto record = wire::read<wire::VoiceNoteContent>(text_of(content->body));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->duration_ms, 1500u);

  RecordedFetches results;
  backend::run_play_voice_worker(fetch_inputs(*content), results);
  ASSERT_EQ(results.voice.size(), 1u);
  ASSERT_TRUE(results.voice[0]) << results.voice[0].error();
  // The voice worker is not told where to put the file, so the test works out the expected cache
  // path from the message id and checks both the posted URL and the bytes there.
  const auto cache_path =
      backend::media_cache_folder(bob_->store) / backend::voice_cache_name(id);
  EXPECT_EQ(*results.voice[0], backend::local_file_url(cache_path).value());
  EXPECT_TRUE(read_file(cache_path) == wav);
}

TEST_F(MediaOnTheDevserver, AnImagesThumbnailTravelsInsideItsRecord) {
  const Uuid id = event_number(20);
  const Bytes thumbnail = seeded_bytes(700, 3);
  // The thumbnail goes into the preview as unpadded base64: 700 bytes are 233 full groups of three
  // and one byte over, which makes 233 * 4 + 2 = 934 characters.
  const std::string preview =
      fmt::format(R"({{"thumbnail_mime":"image/png","thumbnail_data":"{}"}})",
                  base64_encode(thumbnail, Base64::std_unpadded));
  send(id, {backend::MediaKind::attachment, seeded_bytes(5000, 4), "photo.png", "image/png",
            std::nullopt, preview});

  auto content = received(id);
  ASSERT_TRUE(content) << content.error().to_string();
  auto record = wire::read_attachment_content(text_of(content->body));
  ASSERT_TRUE(record) << record.error().to_string();
  // No fetch worker runs in this test: the thumbnail has to be readable from the opened event
  // alone.
  ASSERT_TRUE(record->thumbnail.has_value());
  EXPECT_EQ(record->thumbnail->mime, "image/png");
  auto data = base64_decode_padding_optional(record->thumbnail->data);
  ASSERT_TRUE(data);
  EXPECT_TRUE(*data == thumbnail);
}

// Alice offers a call, Bob answers and rejects it, Alice hangs up: each event arrives on the
// peer's stream with its content kind and opens to the record the task was given.
TEST_F(MediaOnTheDevserver, CallSignallingReachesThePeer) {
  auto calls = create_chat(*server_, *alice_, {bob_->device_id}, false);
  ASSERT_TRUE(calls) << calls.error().to_string();
  // Bob sends the answer and the reject from his own store, so he has to take in the events that
  // tell him of the chat before the cases run.
  net::WorkerRuntime discovery;
  ASSERT_TRUE(discovery.run(sync::receive_events(bob_->quick_client()))) << "Bob learns the chat";
  // The session and the keys come from the sending side, while only the device id is taken from
  // the peer.
  const auto inputs = [&](const E2eAccount& from, const E2eAccount& to) {
    return backend::CallTaskInputs{from.store,     from.origin,   from.access_token,
                                   from.device_id, from.state_key, to.device_id};
  };
  // All four cases share this one offer: the control events are built from it, and the checks
  // compare its call id with what arrives. The 32 key bytes come to 43 characters of unpadded
  // base64.
  wire::CallOfferContent offer;
  offer.call_id = Uuid::parse("f0000000-0000-4000-8000-000000000001").value();
  offer.conversation_id = *calls;
  offer.key = base64_encode(Bytes(32, 0x5c), Base64::std_unpadded);
  offer.issued_at_ms = test::now_ms();
  offer.expires_at_ms = wire::call_offer_expiry(offer.issued_at_ms);
  RecordingCallEngine engine;

  struct Case {
    std::string name;
    const E2eAccount* sender;
    const E2eAccount* recipient;
    std::function<backend::CallTaskResult()> run;
    std::string content_kind;
    std::optional<wire::CallControlAction> action;  // none for the offer
  };
  const auto control = [&](const E2eAccount& from, const E2eAccount& to,
                           wire::CallControlAction action) {
    // The action is copied because it is a by-value parameter, gone by the time the returned
    // lambda runs. The accounts and the offer outlive the loop, so references to them are enough.
    return [&, action] { return drive(backend::send_call_control(inputs(from, to), offer, action)); };
  };
  // Each case only stores what to run, so nothing is sent while the table is built. The rows are
  // in the order of a call, and the role check at the end relies on the offer coming before the
  // answer.
  const std::vector<Case> cases = {
      {"offer", alice_, bob_,
       [&] {
         return drive(backend::start_call_session(inputs(*alice_, *bob_), offer,
                                                  std::make_shared<backend::CallFlags>(),
                                                  *calls, engine));
       },
       "call_offer", std::nullopt},
      {"answer", bob_, alice_,
       [&] {
         return drive(backend::answer_call_session(inputs(*bob_, *alice_), offer,
                                                   std::make_shared<backend::CallFlags>(), engine));
       },
       "call_answer", wire::CallControlAction::answer},
      {"reject", bob_, alice_, control(*bob_, *alice_, wire::CallControlAction::reject),
       "call_reject", wire::CallControlAction::reject},
      {"hangup", alice_, bob_, control(*alice_, *bob_, wire::CallControlAction::hangup),
       "call_hangup", wire::CallControlAction::hangup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before the task runs because streams keep their old entries: when Bob
    // rejects, his answer is already in Alice's stream, and just one more may appear.
    const auto before = entries_in(*c.recipient, *calls).size();
    const auto ran = c.run();
    ASSERT_TRUE(ran) << ran.error();
    const auto entries = entries_in(*c.recipient, *calls);
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().sender_device_id, c.sender->device_id);
    // Entries are in stream order, so with exactly one added the last one is the event this case
    // sent.
    auto content = open_event(*c.recipient, entries.back());
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(content->content_kind, c.content_kind);
    // Control events are compared as a whole record, so a wrong call id or conversation fails just
    // like a wrong action. The offer has no action and must come back equal in every compared
    // field.
    if (c.action) {
      auto received = wire::read<wire::CallControlContent>(text_of(content->body));
      ASSERT_TRUE(received) << received.error().to_string();
      EXPECT_EQ(*received, (wire::CallControlContent{1, offer.call_id, *calls, *c.action}));
    } else {
      auto received = wire::read<wire::CallOfferContent>(text_of(content->body));
      ASSERT_TRUE(received) << received.error().to_string();
      EXPECT_EQ(*received, offer);
    }
  }
  // Only the offer and the answer run a session, each on its own side.
  EXPECT_EQ(engine.roles,
            (std::vector<backend::CallRole>{backend::CallRole::initiator,
                                            backend::CallRole::answerer}));
}

}  // namespace
}  // namespace zb::e2e
