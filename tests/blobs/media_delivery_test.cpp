// The media delivery tasks against a loopback server: the worker posts, for the file or voice
// note it was started for, whether the server acknowledged its message, or a status text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/delivery/media_delivery.hpp"
#include "blob_test_support.hpp"
#include "delivery/delivery_test_support.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::backend {
namespace {

using namespace zb::delivery::testing;
using blobs::testing::seeded_bytes;
using blobs::testing::wav_file;
using blobs::testing::write_file;

// Stands in for the receiver of the worker's results and keeps them in the order posted, so a test
// can see what was reported and how often.
class RecordedResults : public MediaDeliveryResults {
 public:
  struct Posted {
    MediaKind kind;
    Uuid client_event_id;
    MediaDeliveryResult result;
  };
  void post(MediaKind kind, const Uuid& client_event_id, MediaDeliveryResult result) override {
    posted.push_back({kind, client_event_id, std::move(result)});
  }
  std::vector<Posted> posted;
};

constexpr std::int64_t kNow = 1'800'000'000'000;

// Every conversation has one peer device, except conversation 2, which the server does not know.
class MediaDeliveryTest : public DeliveryTest {
 protected:
  // The observer works on this test's store_ and is in place before the test sends its first
  // request.
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    save_own_account();
    server_.set_reply_observer(delivery::testing::pin_served_rosters(store_));
  }

  // Plays the server for three kinds of request, told apart by path. Whatever is neither a blob
  // upload nor an event is taken as a request about a conversation and answered with that
  // conversation's roster.
  Reply answer(const ReceivedRequest& request) {
    if (request.target == "/v1/blobs") {
      // Cuts the base64 out from behind the key up to the next quote, which base64 itself cannot
      // contain. The reply has to state the decoded size, so the text is decoded just to be
      // counted.
      const std::string key = R"("ciphertext":")";
      const auto start = request.body.find(key) + key.size();
      const auto text = request.body.substr(start, request.body.find('"', start) - start);
      return json_reply(fmt::format(R"({{"blob_id":"{}","ciphertext_size":{}}})",
                                    event_id(900).to_string(),
                                    base64_decode(text, Base64::std_padded).value().size()),
                        201);
    }
    // Each event gets the next server sequence, beginning at 1, and is acknowledged as new. The
    // roster in the reply names the same account and head hash as the conversation reply below, so
    // the two agree.
    if (request.target == "/v2/events") {
      return json_reply(fmt::format(
          R"({{"server_sequence":{},"event_order":1,"duplicate":false,"rosters":[{{"account_id":"{}",)"
          R"("sequence":1,"head_hash":"{}","revocation_epoch":0}}]}})",
          ++sequence_, account_id(2).to_string(), head_hash(2)));
    }
    // The 36 characters after the prefix are the id in its hyphenated form; whatever follows it in
    // the path is ignored.
    const auto conversation =
        uuid(request.target.substr(std::string_view("/v2/conversations/").size(), 36));
    // This is how a test gets its upload refused: it stages the file for conversation 2.
    if (conversation == conversation_id(2)) return json_reply("", 404);
    return json_reply(roster_json(
        conversation, {{account_id(2), 1, head_hash(2), 0, {{peer_.device_id, peer_.key_bundle()}}}}));
  }

  // Writes the file and queues its upload but sends nothing. Only a voice note gets a duration,
  // 1250 ms, and the file's name carries the event number, so files staged for different events do
  // not overwrite each other.
  void stage(MediaKind kind, int event, int conversation) {
    const auto path = folder_.path() / fmt::format("staged-{}", event);
    const bool voice = kind == MediaKind::voice_note;
    write_file(path, voice ? wav_file(20'000) : seeded_bytes(4000, 5));
    ASSERT_TRUE(store::enqueue_pending_upload(
        store_, event_id(event), conversation_id(conversation), voice ? "voice" : "attachment",
        path, voice ? "voice.wav" : "notes.txt", voice ? "audio/wav" : "text/plain",
        voice ? std::optional<std::uint32_t>(1250) : std::nullopt, bytes_of("{}"), kNow));
  }

  // Runs the worker for one event and returns what it posted. The worker must have ended when the
  // call returns, because the results are a local object and are read straight after.
  RecordedResults::Posted deliver(MediaKind kind, int event, std::string origin,
                                  std::string token = "token-1") {
    RecordedResults results;
    run_media_delivery_worker(kind,
                              {store_, std::move(origin), std::move(token), kOwnDevice,
                               pickle_key_, kNow, event_id(event)},
                              results);
    // Exactly one result is expected for each run. If none came, the line below returns an empty
    // text in its place, so the test fails on its checks and does not read from an empty list.
    EXPECT_EQ(results.posted.size(), 1u);
    return results.posted.empty() ? RecordedResults::Posted{kind, {}, std::string()}
                                  : std::move(results.posted.front());
  }

  // The row's attempts and last error as texts. No rows means that the upload has left the queue,
  // and a missing error reads as "NULL".
  Rows upload_row(int event) {
    return rows("SELECT attempt_count, last_error FROM pending_upload_messages WHERE "
                "client_event_id = '" + event_id(event).to_string() + "'");
  }

  Peer peer_ = make_peer(device_id(2));
  int sequence_ = 0;
  // Declared after peer_ and sequence_, which its handler uses: members are built in order and
  // destroyed in reverse, so both exist for as long as the server can call answer.
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest& r) { return answer(r); }};
};

TEST_F(MediaDeliveryTest, ReportsOnTheFileItWasStartedFor) {
  struct Case {
    MediaKind kind;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {MediaKind::attachment, "Файл доставлен в облако"},
      {MediaKind::voice_note, "Голосовое доставлено в облако · 1.2 с"},
  };
  int event = 1;
  for (const Case& c : cases) {
    // Event 1 goes to conversation 3 and event 2 to conversation 5; an odd number can never be the
    // refused conversation 2.
    stage(c.kind, event, 2 * event + 1);  // a conversation of its own, never number 2
    const auto posted = deliver(c.kind, event, server_.origin());
    EXPECT_EQ(posted.client_event_id, event_id(event));
    EXPECT_EQ(posted.result, MediaDeliveryResult(MessageDelivered{true}));
    // 1250 ms is exactly 1.25 seconds, a tie that rounds to the even digit and shows as 1.2.
    EXPECT_EQ(media_delivery_status(c.kind, posted.result, 1250), c.delivered);
    // A delivered file leaves no row in the upload queue.
    EXPECT_EQ(upload_row(event), Rows{});
    ++event;
  }
}

// 1050 ms shows the single precision: as a float 1.05 lies just below the tie and gives 1.0, while
// as a double it lies just above and would give 1.1. Rounding can also carry into the whole
// seconds, as 59.96 becomes 60.0.
TEST(MediaDeliveryStatus, AVoiceNoteShowsItsSecondsWithOneDecimalOfASingleFloat) {
  struct Case {
    std::uint32_t duration_ms;
    std::string delivered;
    std::string queued;
  };
  const std::vector<Case> cases = {
      {1000, "Голосовое доставлено в облако · 1.0 с", "Голосовое сохранено · ждёт сеть · 1.0 с"},
      {1050, "Голосовое доставлено в облако · 1.0 с", "Голосовое сохранено · ждёт сеть · 1.0 с"},
      {1500, "Голосовое доставлено в облако · 1.5 с", "Голосовое сохранено · ждёт сеть · 1.5 с"},
      {2345, "Голосовое доставлено в облако · 2.3 с", "Голосовое сохранено · ждёт сеть · 2.3 с"},
      {59'960, "Голосовое доставлено в облако · 60.0 с",
       "Голосовое сохранено · ждёт сеть · 60.0 с"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    EXPECT_EQ(media_delivery_status(MediaKind::voice_note, MessageDelivered{true}, c.duration_ms),
              c.delivered);
    EXPECT_EQ(media_delivery_status(MediaKind::voice_note, MessageDelivered{false}, c.duration_ms),
              c.queued);
  }
  // A result that is already a text is shown as it is, and the duration is left out.
  EXPECT_EQ(media_delivery_status(MediaKind::voice_note, std::string("Не удалось запустить E2EE"),
                                  1500),
            "Не удалось запустить E2EE");
}

// An older text goes out with the task's send pass while the task's own upload is refused: the
// task reports its own file's failure, not the text's delivery.
TEST_F(MediaDeliveryTest, AnotherMessageSentDoesNotCountAsTheFile) {
  // Queued ten units before kNow, which makes it older than the file staged below.
  ASSERT_TRUE(store::enqueue_pending_plaintext(store_, event_id(1), conversation_id(1), "text",
                                               bytes_of("hi"), kNow - 10));
  auto encrypted = run(delivery::encrypt_pending_plaintext(api_client(server_.origin()), kNow, 32));
  // The text must already be encrypted and waiting, or the task's send pass would have nothing
  // else to deliver.
  ASSERT_EQ(encrypted.value_or(0), 1u);
  // Conversation 2 is answered with 404, so this upload is refused while the text's conversation 1
  // works.
  stage(MediaKind::attachment, 2, 2);
  const auto posted = deliver(MediaKind::attachment, 2, server_.origin());
  EXPECT_EQ(posted.result,
            MediaDeliveryResult(std::string("Файл не отправлен: чат больше недоступен")));
  EXPECT_EQ(media_delivery_status(MediaKind::attachment, posted.result),
            "Файл не отправлен: чат больше недоступен");
  // The text did go out during the same run, which makes the file's own failure above a real
  // distinction.
  EXPECT_EQ(rows("SELECT state FROM outbox WHERE client_event_id = '" + event_id(1).to_string() + "'"),
            (Rows{{"sent"}}));
  // The refused file keeps its row, with the one attempt counted.
  const Rows row = upload_row(2);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "1");
}

// A refused connection is not held against the file: the attempt count stays at 0 and the row
// notes why it waits. Time spent offline therefore uses up none of its attempts.
TEST_F(MediaDeliveryTest, OfflineTheFileWaitsWithoutAnAttempt) {
  stage(MediaKind::voice_note, 1, 1);
  const auto posted = deliver(MediaKind::voice_note, 1, refused_origin());
  EXPECT_EQ(media_delivery_status(MediaKind::voice_note, posted.result, 3400),
            "Голосовое сохранено · ждёт сеть · 3.4 с");
  EXPECT_EQ(upload_row(1), (Rows{{"0", "offline; waiting for network"}}));
}

// An upload the queue has given up on reports a fixed text for the error it keeps, not the
// waiting text; the row keeps the error itself.
TEST_F(MediaDeliveryTest, AFileThatFailedForGoodReportsItsError) {
  stage(MediaKind::voice_note, 1, 1);
  // Writes the given-up state straight into the table, ten attempts and a lasting error, so the
  // test need not fail ten times first.
  execute(store_.path, "UPDATE pending_upload_messages SET attempt_count = 10,"
                       " last_error = 'voice note cannot be empty'");
  const auto posted = deliver(MediaKind::voice_note, 1, refused_origin());
  EXPECT_EQ(media_delivery_status(MediaKind::voice_note, posted.result, 1250),
            "Голосовое не отправлено: сервер отклонил отправку");
  EXPECT_EQ(rows("SELECT last_error FROM pending_upload_messages"),
            (Rows{{"voice note cannot be empty"}}));
  EXPECT_TRUE(server_.requests().empty());
}

// A token of one space counts as empty. The two kinds report this with different texts, and the
// status shows each text unchanged.
TEST_F(MediaDeliveryTest, AnEmptyTokenStopsTheTaskBeforeAnyRequest) {
  struct Case {
    MediaKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {MediaKind::attachment, "E2EE: сервер не принял вход этого устройства"},
      {MediaKind::voice_note, "Не удалось запустить E2EE"},
  };
  // Only an attachment is staged, yet the voice note task runs for the same event: the token stops
  // both before the kind of the upload could matter.
  stage(MediaKind::attachment, 1, 1);
  for (const Case& c : cases) {
    const auto posted = deliver(c.kind, 1, server_.origin(), " ");
    EXPECT_EQ(posted.result, MediaDeliveryResult(c.text));
    EXPECT_EQ(media_delivery_status(c.kind, posted.result), c.text);
  }
  EXPECT_TRUE(server_.requests().empty());
  // The file is still queued as it was staged, with no attempt counted and no error kept, so a
  // later run can send it.
  EXPECT_EQ(upload_row(1), (Rows{{"0", "NULL"}}));
}

}  // namespace
}  // namespace zb::backend
