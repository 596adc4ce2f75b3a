// A group of six accounts on the real devserver: a text, a reply and a file sent by one member
// through the delivery tasks reach each of the five other devices once, open with that device's
// own state, and the file is fetched byte for byte by each of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "blobs/blob_test_support.hpp"
#include "e2e/e2e_accounts.hpp"
#include "e2e/recorded_media_results.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/wire/records/attachment.hpp"

namespace zb::e2e {
namespace {

using blobs::testing::read_file;
using blobs::testing::seeded_bytes;
using blobs::testing::write_file;

// The number is zero-padded to fill the last group of the UUID, so 1 gives
// e0000000-0000-4000-8000-000000000001. The reply in the test spells that id out as its target.
Uuid event_number(int n) {
  return Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The span borrows the string's storage. A temporary made from a literal, as in the upload call
// below, lives only until the end of that call's full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps the posted results in order and drops the change and the id, since a fresh recorder is
// made for each worker run.
class TextResults : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult result) override {
    posted.push_back(std::move(result));
  }
  std::vector<backend::TextDeliveryResult> posted;
};

// Only saves are recorded, because the test runs no worker that opens media or plays voice.
class FetchResults : public backend::MediaFetchResults {
 public:
  void post_opened(const Uuid&, backend::CachedMediaResult) override {}
  void post_saved(const Uuid&, backend::MediaFetchResult result) override {
    saved.push_back(std::move(result));
  }
  void post_voice(const Uuid&, backend::CachedMediaResult) override {}
  std::vector<backend::MediaFetchResult> saved;
};

TEST(GroupDeliveryOnTheDevserver, FiveOtherDevicesEachReceiveATextAReplyAndAFile) {
  auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  // The first star unwraps the result and the second the pointer inside it. `started` goes on
  // owning the server, so it has to outlive this reference.
  test::DevserverProcess& server = **started;
  SeededRandom random(31);
  auto sender = set_up_account(server, "Alice", random);
  ASSERT_TRUE(sender) << sender.error().to_string();
  std::vector<E2eAccount> others;
  for (const char* name : {"Bob", "Carol", "Dave", "Erin", "Frank"}) {
    auto account = set_up_account(server, name, random);
    ASSERT_TRUE(account) << account.error().to_string();
    others.push_back(std::move(*account));
  }
  // Members are named by device id, not account id, and the sender is left out of the list because
  // it is passed separately as the creator.
  std::vector<Uuid> members;
  for (const E2eAccount& other : others) members.push_back(other.device_id);
  std::ranges::sort(members);
  auto group = create_chat(server, *sender, members, true);
  ASSERT_TRUE(group) << group.error().to_string();

  const auto text_inputs = [&](const Uuid& id, std::int64_t now) {
    return backend::TextDeliveryInputs{sender->store,     sender->origin,    sender->access_token,
                                       sender->device_id, sender->state_key, now, id};
  };
  struct Sent {
    Uuid id;
    std::string content_kind;
    std::string body;  // for the file, its name
  };
  // The table drives both the sending and the checks. Its order matters: entry n of a recipient's
  // stream is compared with row n, and the reply's target is the id of the first row.
  const std::vector<Sent> sent = {
      {event_number(1), "text", "Hello, all five of you"},
      {event_number(2), "reply",
       R"({"target":"e0000000-0000-4000-8000-000000000001","text":"and a reply"})"},
      {event_number(3), "attachment", "plan.pdf"},
  };
  // Only the first two rows go through the plaintext queue; the file in the third has its own
  // queue and worker below.
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(sent[n].content_kind);
    // One timestamp serves the queue row and the worker's inputs, so the row is never newer than
    // the time the worker is given.
    const std::int64_t now = test::now_ms();
    ASSERT_TRUE(store::enqueue_pending_plaintext(sender->store, sent[n].id, *group,
                                                 sent[n].content_kind, bytes_of(sent[n].body),
                                                 now));
    TextResults results;
    backend::run_text_delivery_worker(
        n == 0 ? backend::TextChange::new_message : backend::TextChange::reply,
        text_inputs(sent[n].id, now), results);
    ASSERT_EQ(results.posted.size(), 1u);
    EXPECT_EQ(results.posted[0], backend::TextDeliveryResult(backend::MessageDelivered{true}));
  }

  test::TempDir folder;
  const Bytes file = seeded_bytes(70'000, 5);
  const auto staged = folder.path() / "staged.pdf";
  write_file(staged, file);
  const std::int64_t now = test::now_ms();
  ASSERT_TRUE(store::enqueue_pending_upload(sender->store, sent[2].id, *group, "attachment",
                                            staged, sent[2].body, "application/pdf",
                                            std::nullopt, bytes_of("{}"), now));
  RecordedMediaResults media;
  backend::run_media_delivery_worker(
      backend::MediaKind::attachment,
      {sender->store, sender->origin, sender->access_token, sender->device_id, sender->state_key,
       now, sent[2].id},
      media);
  ASSERT_EQ(media.posted.size(), 1u);
  EXPECT_EQ(media.posted[0], backend::MediaDeliveryResult(backend::MessageDelivered{true}));

  for (const E2eAccount& recipient : others) {
    SCOPED_TRACE(recipient.device_id.to_string());
    auto stream = device_stream(server, recipient.device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // An exact count rules out duplicates and extra entries, and it also keeps the index into the
    // stream within bounds in the loop below.
    ASSERT_EQ(stream->size(), sent.size());
    for (std::size_t n = 0; n < sent.size(); ++n) {
      const wire::SyncV2Event& event = (*stream)[n];
      EXPECT_EQ(event.client_event_id, sent[n].id);
      EXPECT_EQ(event.sender_device_id, sender->device_id);
      // Opening an entry saves the recipient's new sessions to its store, so the entries are
      // opened one after another in stream order, each building on the state the last one left.
      auto content = open_event(recipient, event);
      ASSERT_TRUE(content) << content.error().to_string();
      EXPECT_EQ(content->content_kind, sent[n].content_kind);
      EXPECT_EQ(content->recipient_device_id, recipient.device_id);
      // A text or a reply arrives as the very string that was queued. For the file the row holds
      // only the name, so its body is read as an attachment record instead.
      if (sent[n].content_kind != "attachment") {
        EXPECT_EQ(text_of(content->body), sent[n].body);
        continue;
      }
      auto record = wire::read_attachment_content(text_of(content->body));
      ASSERT_TRUE(record) << record.error().to_string();
      EXPECT_EQ(record->file_name, sent[n].body);
      // Each recipient saves into its own folder, so a copy fetched by one device cannot pass for
      // that of another.
      const auto saved = recipient.folder->path() / "saved.pdf";
      FetchResults fetched;
      backend::run_save_attachment_worker(
          {recipient.store, recipient.origin, recipient.access_token, recipient.device_id,
           recipient.state_key, *group, sent[n].id, text_of(content->body)},
          saved, fetched);
      ASSERT_EQ(fetched.saved.size(), 1u);
      ASSERT_TRUE(fetched.saved[0]) << fetched.saved[0].error();
      EXPECT_TRUE(read_file(saved) == file);
    }
  }
  // Nothing waits on the sender's side.
  EXPECT_EQ(store::count_pending_sends(sender->store).value_or(99), 0u);
}

}  // namespace
}  // namespace zb::e2e
