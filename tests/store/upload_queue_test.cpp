// The pending upload queue: the checks of a staged file and its texts, the preview shown at
// once, claims and removal.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "queue_test_support.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::store::testing {
namespace {

// The tests pass the time in themselves, so retry and creation times can be compared exactly, such
// as kUploadNow + 500.
constexpr std::int64_t kUploadNow = 3'000'000;

// Fixture with an open store and two files on disk, one with content and one empty, for the checks
// that look at the staged file itself.
class StoreUploadQueue : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    staged_ = folder_ / "staged.bin";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a test stages it.
    std::ofstream(staged_) << "voice bytes";
    empty_ = folder_ / "empty.bin";
    // The braces matter: with parentheses this line would declare a local stream named empty_
    // instead of creating the file.
    std::ofstream{empty_};
  }

  // The defaults are valid for a voice note apart from the path, which voice() fills in, so a test
  // changes just the field it is about. A duration of 1'000 ms is the shortest accepted.
  struct Upload {
    std::string kind = "voice";
    std::filesystem::path path;
    std::string file_name = "note.ogg";
    std::string mime = "audio/ogg";
    std::optional<std::uint32_t> duration = 1'000;
    std::string preview = "preview";
  };

  // Queues the upload under the numbered event id, with conversation 1 for each call. `now` can be
  // set to test how creation times are ordered.
  Status enqueue(int event, const Upload& upload, std::int64_t now = kUploadNow) {
    return enqueue_pending_upload(store_, event_id(event), conversation_id(1), upload.kind,
                                  upload.path, upload.file_name, upload.mime, upload.duration,
                                  bytes_of(upload.preview), now);
  }

  Upload voice() const {
    Upload upload;
    upload.path = staged_;
    return upload;
  }

  LocalStore store_;
  std::filesystem::path staged_;
  std::filesystem::path empty_;
};

// Each case starts from a valid voice note and spoils one field, so the error can come only from
// that field. The last case spoils both the kind and the file, and the kind's message must win.
TEST_F(StoreUploadQueue, EnqueueChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Upload&)> change;
    const char* error;
  };
  // Limits are tested one step outside: 256 bytes for the name, 128 for the mime type, 999 ms for
  // the duration, 262'145 bytes for the preview. The blank name is two bytes long and still
  // refused, so spaces alone count as no name. A voice note without a duration gets the same error
  // as one that is too short.
  const std::vector<Case> cases = {
      {"upper-case kind", [](Upload& u) { u.kind = "Voice"; },
       "pending upload must be a voice note or attachment"},
      {"text kind", [](Upload& u) { u.kind = "text"; },
       "pending upload must be a voice note or attachment"},
      {"directory", [&](Upload& u) { u.path = folder_; }, "staged upload must be a non-empty file"},
      {"empty file", [&](Upload& u) { u.path = empty_; }, "staged upload must be a non-empty file"},
      {"long name", [](Upload& u) { u.file_name = std::string(256, 'n'); },
       "file name must contain 1..=255 bytes"},
      {"blank name", [](Upload& u) { u.file_name = "  "; }, "file name must contain 1..=255 bytes"},
      {"long mime", [](Upload& u) { u.mime = std::string(128, 'm'); },
       "mime type must contain 1..=127 bytes"},
      {"empty mime", [](Upload& u) { u.mime = ""; }, "mime type must contain 1..=127 bytes"},
      {"short voice", [](Upload& u) { u.duration = 999; },
       "voice note duration must be at least one second"},
      {"voice without duration", [](Upload& u) { u.duration.reset(); },
       "voice note duration must be at least one second"},
      {"empty preview", [](Upload& u) { u.preview = ""; },
       "upload preview must contain 1..=262144 bytes"},
      {"long preview", [](Upload& u) { u.preview = std::string(262'145, 'p'); },
       "upload preview must contain 1..=262144 bytes"},
      {"kind checked before the file", [&](Upload& u) { u.kind = "x"; u.path = empty_; },
       "pending upload must be a voice note or attachment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload upload = voice();
    c.change(upload);
    EXPECT_EQ(error_text(enqueue(1, upload)), c.error);
  }
  // All cases use event 1 and one store, so a single look at the end shows that no refused upload
  // left a row.
  EXPECT_TRUE(query(store_.path, "SELECT * FROM pending_upload_messages").empty());
}

// The contexts are compared as whole lists, so another layer of context added on the way up would
// fail this test.
TEST_F(StoreUploadQueue, MissingFileAndNonUnicodePathFailWithTheirContext) {
  Upload missing = voice();
  missing.path = folder_ / "missing.bin";
  const Status gone = enqueue(1, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().contexts(), (std::vector<std::string>{"inspect staged upload"}));

  // The bytes ff and fe never occur in UTF-8, so this name can't be turned into text. The file
  // exists and has content, which leaves the path's encoding as the one thing to refuse.
  const std::filesystem::path odd = folder_ / std::string("\xff\xfe.bin");
  std::ofstream(odd) << "bytes";
  Upload non_unicode = voice();
  non_unicode.path = odd;
  const Status refused = enqueue(1, non_unicode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().contexts(),
            (std::vector<std::string>{"staged upload path must be valid Unicode"}));
}

// The longest accepted name, mime type and preview go in together with the shortest voice
// duration, as the counterpart to the refusals above. An attachment needs no duration, and it is
// stored as NULL.
TEST_F(StoreUploadQueue, AcceptedBoundsAndThePreviewShownAtOnce) {
  Upload longest = voice();
  longest.file_name = std::string(255, 'n');
  longest.mime = std::string(127, 'm');
  longest.preview = std::string(262'144, 'p');
  ASSERT_TRUE(enqueue(1, longest));
  Upload attachment = voice();
  attachment.kind = "attachment";
  attachment.duration.reset();
  attachment.preview = "file preview";
  ASSERT_TRUE(enqueue(2, attachment));
  // Both uploads were queued with the same time, yet the second row has kUploadNow + 1. The queue
  // keeps creation times distinct, which also makes this ordering certain.
  EXPECT_EQ(query(store_.path, "SELECT content_kind, duration_ms, created_at_ms FROM"
                               " pending_upload_messages ORDER BY created_at_ms"),
            (Rows{{"voice", "1000", std::to_string(kUploadNow)},
                  {"attachment", "NULL", std::to_string(kUploadNow + 1)}}));
  // The preview is in decrypted_messages under the upload's kind as soon as it is queued, before
  // any claim.
  EXPECT_EQ(query(store_.path, fmt::format("SELECT content_kind, CAST(plaintext AS TEXT) FROM"
                                           " decrypted_messages WHERE client_event_id = '{}'",
                                           event_id(2).to_string())),
            (Rows{{"attachment", "file preview"}}));
}

TEST_F(StoreUploadQueue, ClaimFailureAndRemoval) {
  ASSERT_TRUE(enqueue(1, voice()));
  Upload attachment = voice();
  attachment.kind = "attachment";
  attachment.duration.reset();
  ASSERT_TRUE(enqueue(2, attachment));
  // The claim time is the creation time that the queue gave to the second upload, one past
  // kUploadNow.
  const auto items = claim_pending_uploads(store_, kUploadNow + 1, 5).value();
  ASSERT_EQ(items.size(), 2u);
  const PendingUploadItem first{event_id(1), conversation_id(1), "voice", staged_.string(),
                                "note.ogg", "audio/ogg", 1'000, bytes_of("preview"), 0, kUploadNow};
  EXPECT_EQ(items[0], first);
  EXPECT_EQ(items[1].duration_ms, std::nullopt);

  // A failure puts the claimed item back to pending with one attempt and a retry 500 ms later. The
  // carriage return and the line feed each become a space, hence the two spaces in the stored
  // text.
  ASSERT_TRUE(record_upload_failure(store_, event_id(1), kUploadNow, "upload\r\nfailed"));
  EXPECT_EQ(query(store_.path, fmt::format("SELECT state, attempt_count, next_attempt_at_ms,"
                                           " last_error FROM pending_upload_messages WHERE"
                                           " client_event_id = '{}'",
                                           event_id(1).to_string())),
            (Rows{{"pending", "1", std::to_string(kUploadNow + 500), "upload  failed"}}));
  // At 4'999 ms event 1 is long due again, since its retry was set to 500 ms, so a single claimed
  // item means that the rescheduled event 2 is still waiting.
  ASSERT_TRUE(reschedule_pending_upload(store_, event_id(2), kUploadNow, "offline; waiting for network"));
  EXPECT_TRUE(claim_pending_uploads(store_, kUploadNow + 4'999, 5).value().size() == 1);

  EXPECT_EQ(pending_upload_path(store_, event_id(1)).value(), staged_.string());
  // The first delete hands back the staged path. A second one finds no row and returns nothing
  // without an error, whereas recording a failure for the removed event is an error.
  EXPECT_EQ(delete_pending_upload(store_, event_id(1)).value(), staged_.string());
  EXPECT_EQ(delete_pending_upload(store_, event_id(1)).value(), std::nullopt);
  EXPECT_EQ(pending_upload_path(store_, event_id(1)).value(), std::nullopt);
  EXPECT_EQ(error_text(record_upload_failure(store_, event_id(1), kUploadNow, "x")),
            "query returned no rows");
}

// The upload asks for a time ten before the plaintext already queued but gets one after it:
// creation times keep rising across both queues, so sends keep the order in which they were
// queued.
TEST_F(StoreUploadQueue, QueuesShareOneCreationOrderAndCount) {
  ASSERT_TRUE(enqueue_pending_plaintext(store_, event_id(1), conversation_id(1), "text",
                                        bytes_of("hi"), kUploadNow));
  ASSERT_TRUE(enqueue(2, voice(), kUploadNow - 10));
  EXPECT_EQ(query(store_.path, "SELECT created_at_ms FROM pending_upload_messages"),
            (Rows{{std::to_string(kUploadNow + 1)}}));
  EXPECT_EQ(count_pending_sends(store_).value(), 2u);
  // An upload with ten attempts no longer counts as pending, which takes the count from 2 to 1.
  // retry_failed_send finds it by its event id and brings it back into the count.
  execute(store_.path, "UPDATE pending_upload_messages SET attempt_count = 10");
  EXPECT_EQ(count_pending_sends(store_).value(), 1u);
  EXPECT_TRUE(retry_failed_send(store_, event_id(2), kUploadNow).value());
  EXPECT_EQ(count_pending_sends(store_).value(), 2u);
}

}  // namespace
}  // namespace zb::store::testing
