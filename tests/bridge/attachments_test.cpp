// ChatBackend's files over a real database, with the delivery pass scripted: the checks of a
// picked file, the staged copy and its queued preview, the viewer and the save of a queued
// file, the saved-messages conversation where a file never leaves this device, and the busy
// count over overlapping operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/conversation_fixture.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using backend::MediaDeliveryResult;
using backend::MessageDelivered;

// Delivery passes that wait until the test lets them end, and what they were started for.
struct PassGate {
  // Guards the list and the counter below, which the test and the worker threads both use.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Uuid> started;
  // Passes still allowed to end. It is a count, so a release made before a pass starts waiting is
  // not lost.
  int released = 0;
  // The test sets this and the outcome without the lock, so they have to be set before the send
  // that reads them.
  bool hold = false;
  // With false the file stays queued for later, with true it counts as delivered, and a string is
  // an error shown as the status.
  MediaDeliveryResult outcome = MessageDelivered{false};

  void release(int passes) {
    const std::scoped_lock held(lock);
    released += passes;
    changed.notify_all();
  }
  std::size_t started_count() {
    const std::scoped_lock held(lock);
    return started.size();
  }
};

// The gate and the inputs are taken by value, so the coroutine's frame owns them for as long as it
// runs.
boost::asio::awaitable<MediaDeliveryResult> gated_pass(std::shared_ptr<PassGate> gate,
                                                       backend::MediaDeliveryInputs inputs) {
  std::unique_lock held(gate->lock);
  gate->started.push_back(inputs.client_event_id);
  gate->changed.notify_all();
  if (gate->hold) {
    // Blocks the thread itself instead of suspending the coroutine, so two held passes need two
    // threads. The wait gives up the lock, which lets the test count the started passes meanwhile.
    gate->changed.wait(held, [&] { return gate->released > 0; });
    // Uses up one permit, so release(1) ends exactly one held pass even though all of them are
    // woken.
    --gate->released;
  }
  co_return gate->outcome;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs the real staging and queueing over the fixture's database and replaces only the delivery
// pass with the gated one. A test steers that pass through the gate, and the backend has a chat, a
// token and a key from the start.
class AttachmentsTest : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    // The lambda holds its own reference to the gate, so an installed task can outlive the
    // fixture's member.
    environment_.tasks.deliver_media = [gate = gate_](backend::MediaKind,
                                                      backend::MediaDeliveryInputs inputs,
                                                      const delivery::PendingUploadOptions&) {
      return gated_pass(gate, std::move(inputs));
    };
    // Installed before start() below, so that the backend is created with the gated pass in place.
    install_backend_environment(environment_);
    add_chat(kChat, "Боб", kPeer, 10);
    // One minute past the fixture's time, so a creation time taken from this clock can be told
    // from kNow.
    clock_.set(kNow + 60'000);
    backend_ = start();
    // Sending only goes ahead when a token and a key are present; the gated pass reads neither.
    backend_->backend_state().access_token = "token";
    backend_->backend_state().pickle_key = net::PickleKey{};
    backend_->setStatus(kBefore);
  }

  void TearDown() override {
    // Enough permits to end whatever a failed test left held; otherwise a worker would stay
    // blocked in the gate.
    gate_->release(1000);
    // Lets the running operations report back before the backend is destroyed.
    test::spin_until([&] { return !backend_->busy(); }, std::chrono::seconds(5));
  }

  fs::path picked(std::string_view name) const { return folder_.path() / name; }

  // Picks `path` and waits for the worker's result; the status it ends with.
  QString send_and_wait(const std::string& url) {
    backend_->send_attachment(q(url));
    const QString started = backend_->status();
    // Any other status means that the file was refused at once, so there is no result to wait for.
    if (started != q("Сохраняем файл в очередь…")) return started;
    // Needs a gate that does not hold, or one with permits left; otherwise the wait runs out.
    EXPECT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
    return backend_->status();
  }

  // Set before a call, so that finding it unchanged shows the call ended silently.
  const QString kBefore = QStringLiteral("—");
  std::shared_ptr<PassGate> gate_ = std::make_shared<PassGate>();
  std::unique_ptr<ChatBackend> backend_;
};

TEST_F(AttachmentsTest, PickedFilesAreCheckedOnTheInterfaceThread) {
  write_file(picked("empty.txt"), "");
  {
    std::ofstream(picked("huge.bin"), std::ios::binary);
  }
  // One byte over the limit: 512 * 1024 * 1024 + 1 = 536870913. Extending the file this way writes
  // no data.
  ASSERT_EQ(::truncate(picked("huge.bin").c_str(), 536'870'913), 0);
  struct Case {
    std::string url;
    std::string status;
  };
  // In order: URLs that give no local path, paths that are not a readable file, and sizes of 0 and
  // one byte too many.
  const std::vector<Case> cases = {
      {"https://example.org/photo.png", "Выберите локальный файл"},
      {"photo.png", "Выберите локальный файл"},
      {"file:", "Выберите локальный файл"},
      {url_of(picked("missing.png")), "Не удалось открыть выбранный файл"},
      {url_of(folder_.path()), "Не удалось открыть выбранный файл"},
      {url_of(picked("empty.txt")), "Размер файла должен быть от 1 байта до 512 МБ"},
      {url_of(picked("huge.bin")), "Размер файла должен быть от 1 байта до 512 МБ"},
      // On Linux a host makes the path "//host/…", which names no file.
      {"file://server/share/a.txt", "Не удалось открыть выбранный файл"},
  };
  for (const Case& c : cases) {
    backend_->setStatus(kBefore);
    backend_->send_attachment(q(c.url));
    EXPECT_EQ(backend_->status(), q(c.status)) << c.url;
    // Read without spinning, so the refusal has to come from the call itself and not from a
    // worker.
    EXPECT_FALSE(backend_->busy()) << c.url;
  }
  EXPECT_EQ(gate_->started_count(), 0u);
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(AttachmentsTest, MissingStateEndsSilently) {
  write_file(picked("a.txt"), "a");
  ChatBackendState& state = backend_->backend_state();
  // Each entry takes away one thing that a send needs: the conversation, the token, the key or a
  // valid device id.
  const std::vector<std::function<void()>> removals = {
      [&] { state.selected_conversation.reset(); },
      [&] { state.access_token.reset(); },
      [&] { state.pickle_key.reset(); },
      [&] { backend_->setDevice_id(q("not-a-uuid")); },
  };
  for (const auto& remove : removals) {
    const QString device = backend_->device_id();
    // Copies, because state is a reference and the removal changes it in place.
    auto conversation = state.selected_conversation;
    auto token = state.access_token;
    auto key = state.pickle_key;
    remove();
    backend_->send_attachment(q(url_of(picked("a.txt"))));
    EXPECT_EQ(backend_->status(), kBefore);
    EXPECT_FALSE(backend_->busy());
    // Everything is put back, so the next round lacks only its own item.
    state.selected_conversation = conversation;
    state.access_token = token;
    state.pickle_key = key;
    backend_->setDevice_id(device);
  }
  EXPECT_EQ(gate_->started_count(), 0u);
}

TEST_F(AttachmentsTest, APickedFileIsStagedQueuedWithItsPreviewAndShownAfterTheResult) {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  ASSERT_TRUE(image.save(QString::fromStdString(picked("my photo.JPG").string()), "JPEG"));
  // Eight bytes, the size expected in the preview below; the space also ends the \x04 escape.
  write_file(picked("a.zip"), "PK\x03\x04 zip");
  // Exactly the largest size is accepted (a sparse file).
  {
    std::ofstream(picked("largest.bin"), std::ios::binary);
  }
  // 512 * 1024 * 1024 = 536870912, one byte less than the size refused in the test above.
  ASSERT_EQ(::truncate(picked("largest.bin").c_str(), 536'870'912), 0);

  const std::int32_t rows_before = backend_->message_count();
  // Holds the pass, so that the state between the click and the result can be looked at.
  gate_->hold = true;
  // The escaped space has to be decoded, both to find the file and to give the name "my photo.JPG"
  // below.
  backend_->send_attachment(q(url_of(folder_.path()) + "/my%20photo.JPG"));
  EXPECT_EQ(backend_->status(), q("Сохраняем файл в очередь…"));
  EXPECT_TRUE(backend_->busy());
  ASSERT_TRUE(test::spin_until([&] { return gate_->started_count() == 1; }));
  EXPECT_EQ(backend_->message_count(), rows_before) << "shown only after the result";
  gate_->release(1);
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  EXPECT_EQ(backend_->status(), q("Файл сохранён · отправим при появлении сети"));
  EXPECT_EQ(backend_->message_count(), rows_before + 1);

  // The remaining sends run through the gate without a permit.
  gate_->hold = false;
  gate_->outcome = MessageDelivered{true};
  EXPECT_EQ(send_and_wait(url_of(picked("a.zip"))), q("Файл доставлен в облако"));
  gate_->outcome = std::string("E2EE: no keys");
  EXPECT_EQ(send_and_wait(url_of(picked("largest.bin"))), q("E2EE: no keys"));

  const auto items = queued();
  // The file reported as delivered is still here too, because the gated pass takes nothing out of
  // the queue.
  ASSERT_EQ(items.size(), 3u);
  const auto item_named = [&](std::string_view name) {
    for (const auto& item : items) {
      if (item.file_name == name) return item;
    }
    ADD_FAILURE() << name;
    return store::PendingUploadItem{};
  };
  const auto photo = item_named("my photo.JPG");
  // The type is found although the extension is in upper case.
  EXPECT_EQ(photo.mime, "image/jpeg");
  EXPECT_EQ(photo.content_kind, "attachment");
  EXPECT_EQ(photo.conversation_id, kChat);
  EXPECT_EQ(photo.created_at_ms, kNow + 60'000);
  // The copy is named after the event id, so two picked files with the same name do not collide.
  EXPECT_EQ(fs::path(photo.staged_path),
            data_folder() / "outbox-media" / (photo.client_event_id.to_string() + ".file"));
  EXPECT_EQ(test::read_text_file(photo.staged_path), test::read_text_file(picked("my photo.JPG")));
  const std::string preview(photo.preview_body.begin(), photo.preview_body.end());
  const std::string size = std::to_string(fs::file_size(picked("my photo.JPG")));
  // Only the text around the thumbnail is compared, since its encoded bytes depend on the JPEG
  // encoder.
  EXPECT_TRUE(preview.starts_with(R"({"file_name":"my photo.JPG","mime":"image/jpeg","size":)" +
                                  size + R"(,"thumbnail_data":")"))
      << preview;
  EXPECT_TRUE(preview.ends_with(R"(","thumbnail_mime":"image/jpeg"})")) << preview;

  const auto zip = item_named("a.zip");
  // The two thumbnail keys stay in the preview as null when the file is not a picture.
  EXPECT_EQ(std::string(zip.preview_body.begin(), zip.preview_body.end()),
            R"({"file_name":"a.zip","mime":"application/zip","size":8,)"
            R"("thumbnail_data":null,"thumbnail_mime":null})");
  EXPECT_EQ(item_named("largest.bin").mime, "application/octet-stream");
  EXPECT_EQ(staged_files().size(), 3u);
}

TEST_F(AttachmentsTest, AStoreThatRefusesTheInsertLeavesNoStagedCopy) {
  write_file(picked("a.txt"), "text");
  auto connection = store::open_store_connection(store_);
  ASSERT_TRUE(connection);
  // Makes each insert into the upload queue fail with a known text. The copy is staged before the
  // insert, so the failure has to remove it again.
  ASSERT_TRUE(connection->execute(
      "CREATE TRIGGER refuse_uploads BEFORE INSERT ON pending_upload_messages "
      "BEGIN SELECT RAISE(ABORT, 'the queue refuses'); END"));
  const QString status = send_and_wait(url_of(picked("a.txt")));
  EXPECT_TRUE(status.startsWith(q("Локальная очередь: "))) << status.toStdString();
  EXPECT_TRUE(status.contains(q("the queue refuses"))) << status.toStdString();
  EXPECT_TRUE(staged_files().empty());
  // The delivery pass comes after the insert, so it must not have begun.
  EXPECT_EQ(gate_->started_count(), 0u);
}

TEST_F(AttachmentsTest, AQueuedFileOpensItsThumbnailOrWaitsForTheUpload) {
  QImage image(32, 32, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(picked("red.png").string()), "PNG"));
  // The extension says picture but the content cannot be decoded, so the row gets no thumbnail.
  write_file(picked("broken.png"), "not an image at all");
  write_file(picked("notes.txt"), "notes");
  for (const char* name : {"red.png", "broken.png", "notes.txt"}) {
    // The gate's default outcome is "not delivered", which leaves all three rows pending.
    send_and_wait(url_of(picked(name)));
  }
  ASSERT_EQ(backend_->message_count(), 3);
  const auto row_named = [&](const char* name) {
    for (std::int32_t i = 0; i < backend_->message_count(); ++i) {
      if (backend_->message_attachment_name(i) == q(name)) return i;
    }
    return -1;
  };
  ASSERT_TRUE(backend_->message_is_pending(row_named("red.png")));

  backend_->setStatus(kBefore);
  backend_->open_attachment(row_named("red.png"));
  EXPECT_TRUE(backend_->media_viewer_open());
  // While the file is queued the viewer shows the thumbnail from the preview, which is a JPEG even
  // for this PNG.
  EXPECT_TRUE(backend_->media_viewer_source().startsWith(q("data:image/jpeg;base64,")));
  EXPECT_EQ(backend_->media_viewer_kind(), q("image"));
  EXPECT_EQ(backend_->media_viewer_name(), q("red.png"));
  EXPECT_EQ(backend_->status(), kBefore);
  EXPECT_FALSE(backend_->busy());

  backend_->close_attachment_viewer();
  backend_->open_attachment(row_named("broken.png"));
  EXPECT_EQ(backend_->status(), q("Полный файл станет доступен после отправки"));
  EXPECT_FALSE(backend_->media_viewer_open());

  backend_->setStatus(kBefore);
  backend_->open_attachment(row_named("notes.txt"));
  EXPECT_EQ(backend_->status(), kBefore) << "neither image nor video: silent";

  // A pending file is not written out, and the refusal starts no operation.
  backend_->save_attachment(row_named("notes.txt"), q(url_of(picked("out.txt"))));
  EXPECT_EQ(backend_->status(), q("Файл ещё находится в офлайн-очереди"));
  EXPECT_FALSE(backend_->busy());
  EXPECT_FALSE(fs::exists(picked("out.txt")));
}

TEST_F(AttachmentsTest, ClosingTheViewerSignalsOnlyWhatChanges) {
  QSignalSpy open(backend_.get(), &ChatBackend::media_viewer_openChanged);
  QSignalSpy source(backend_.get(), &ChatBackend::media_viewer_sourceChanged);
  QSignalSpy kind(backend_.get(), &ChatBackend::media_viewer_kindChanged);
  QSignalSpy name(backend_.get(), &ChatBackend::media_viewer_nameChanged);
  backend_->close_attachment_viewer();
  // The viewer is already closed and its fields are empty, so nothing may be signalled.
  EXPECT_EQ(open.count() + source.count() + kind.count() + name.count(), 0);
  backend_->setMedia_viewer_open(true);
  backend_->setMedia_viewer_name(q("a.png"));
  // Drops the signals of the two setters, so only those of the close are counted.
  open.clear();
  name.clear();
  backend_->close_attachment_viewer();
  EXPECT_EQ(open.count(), 1);
  EXPECT_EQ(name.count(), 1);
  // Both were empty before the close and did not change.
  EXPECT_EQ(source.count() + kind.count(), 0);
  EXPECT_FALSE(backend_->media_viewer_open());
  EXPECT_EQ(backend_->media_viewer_name(), QString());
}

TEST_F(AttachmentsTest, BusyStaysSetUntilTheLastOperationEnds) {
  write_file(picked("a.txt"), "a");
  gate_->hold = true;
  backend_->send_attachment(q(url_of(picked("a.txt"))));
  backend_->send_attachment(q(url_of(picked("a.txt"))));
  // Both passes are held inside the gate at this point, so both operations are counted.
  ASSERT_TRUE(test::spin_until([&] { return gate_->started_count() == 2; }));
  EXPECT_TRUE(backend_->busy());
  gate_->release(1);
  // The status changes with the first result, while the other pass still waits for its permit.
  ASSERT_TRUE(test::spin_until([&] { return backend_->status() != q("Сохраняем файл в очередь…"); }));
  EXPECT_TRUE(backend_->busy()) << "one send still runs";
  gate_->release(1);
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  EXPECT_EQ(backend_->backend_state().busy_operations, 0);

  // A failure before the queue insert clears its own count as well.
  fs::create_directories(data_folder() / "outbox-media");
  // Removes the copies staged above and frees the path for a plain file, so that the folder cannot
  // be created.
  fs::remove_all(data_folder() / "outbox-media");
  write_file(data_folder() / "outbox-media", "a file where the folder goes");
  // The gate still holds, but this send fails before it reaches the pass, so the wait ends.
  EXPECT_TRUE(send_and_wait(url_of(picked("a.txt"))).startsWith(q("Папка очереди: ")));
  EXPECT_FALSE(backend_->busy());
}

// The same backend with the saved-messages conversation open and neither token nor key, so a step
// that needed one of them would fail here.
class SavedMessagesFilesTest : public AttachmentsTest {
 protected:
  void SetUp() override {
    AttachmentsTest::SetUp();
    backend_->open_saved_messages();
    ASSERT_TRUE(backend_->backend_state().selected_conversation);
    // No session and no key are needed here.
    backend_->backend_state().access_token.reset();
    backend_->backend_state().pickle_key.reset();
  }
};

TEST_F(SavedMessagesFilesTest, AFileStaysOnThisDeviceAndOpensAndSavesFromItsCopy) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::blue);
  ASSERT_TRUE(image.save(QString::fromStdString(picked("sea.png").string()), "PNG"));
  const std::string original = test::read_text_file(picked("sea.png"));

  const std::int32_t rows_before = backend_->message_count();
  EXPECT_EQ(send_and_wait(url_of(picked("sea.png"))), q("Сохранено в Избранное"));
  ASSERT_EQ(backend_->message_count(), rows_before + 1);
  EXPECT_EQ(gate_->started_count(), 0u);
  // The file goes past the upload queue and its folder, straight into "saved-media".
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(staged_files().empty());
  ASSERT_EQ(staged_files("saved-media").size(), 1u);
  const fs::path copy = staged_files("saved-media")[0];
  EXPECT_EQ(copy.extension(), ".file");
  EXPECT_EQ(test::read_text_file(copy), original);

  // After a restart the row is still there and opens from the copy.
  backend_.reset();
  // The old backend is destroyed first, so the row below can only come from what was stored.
  backend_ = start();
  backend_->open_saved_messages();
  ASSERT_EQ(backend_->message_count(), rows_before + 1);
  // The file was added last, so its row is at the end.
  const std::int32_t row = backend_->message_count() - 1;
  EXPECT_EQ(backend_->message_attachment_name(row), q("sea.png"));
  EXPECT_FALSE(backend_->message_is_pending(row));
  EXPECT_TRUE(
      backend_->message_attachment_thumbnail_data_url(row).startsWith(q("data:image/jpeg")));
  backend_->open_attachment(row);
  EXPECT_EQ(backend_->status(), q("Вложение готово"));
  EXPECT_TRUE(backend_->media_viewer_open());
  // The viewer reads the stored copy itself, with no download and no second file.
  EXPECT_EQ(backend_->media_viewer_source().toStdString(), url_of(copy));
  EXPECT_EQ(backend_->media_viewer_kind(), q("image"));

  backend_->save_attachment(row, q(url_of(picked("saved copy.png"))));
  // The copy to the chosen place is made in the background, so its result has to be awaited.
  EXPECT_TRUE(backend_->busy());
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  EXPECT_EQ(backend_->status(), q("Файл сохранён"));
  EXPECT_EQ(test::read_text_file(picked("saved copy.png")), original);
  EXPECT_EQ(gate_->started_count(), 0u);
}

}  // namespace
}  // namespace zb::bridge
