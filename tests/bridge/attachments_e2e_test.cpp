// Files through the bridge against the devserver with a peer account and the real tasks: an
// image, a 1-byte and a 30 MiB file picked here reach the peer, who decrypts them byte-identical; an image the peer sends
// opens in the viewer from the media cache, and a second open needs no server.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "backend/attachments/offline_staging.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "bridge/activated_device_suite.hpp"
#include "bridge/chat_backend.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;

using test::q;

// Sends files in both directions between ChatBackend and a peer account on the devserver, and
// compares the bytes at each end. For the outgoing files the peer reads its event stream, decrypts
// the attachment event and downloads the file with the save worker, whose result SavedFetch keeps.
// For the incoming one the peer stages, queues and delivers a picture that the backend then opens
// twice. The steps share one peer, one chat and one stream position, so their order matters, and
// the server is stopped only between the two opens.
class SavedFetch final : public backend::MediaFetchResults {
 public:
  void post_opened(const Uuid&, backend::CachedMediaResult) override {}
  void post_saved(const Uuid&, backend::MediaFetchResult result) override {
    saved.push_back(std::move(result));
  }
  void post_voice(const Uuid&, backend::CachedMediaResult) override {}
  std::vector<backend::MediaFetchResult> saved;
};

class AttachmentsE2eTest : public test::ActivatedDeviceSuite {
 protected:
  // The seed of the suite's generator, from which the peer's account and the event ids are drawn.
  AttachmentsE2eTest() : ActivatedDeviceSuite(115) {}

  fs::path image(const std::string& name, Qt::GlobalColor color) {
    QImage picture(48, 32, QImage::Format_RGB32);
    picture.fill(color);
    const fs::path path = folder_.path() / name;
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
    return path;
  }

  // A file of `size` bytes that repeat no short period.
  fs::path patterned_file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // Since 131 is odd, the product alone would repeat every 256 bytes; the term i / 251 breaks
    // that. Byte 1 is 131, byte 2 is 262 & 0xff = 6, and byte 256 is 0 + 1 = 1 where byte 0 is 0.
    // A lost or swapped block therefore shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    const fs::path path = folder_.path() / name;
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(AttachmentsE2eTest, FilesGoBothWaysAndOpenFromTheCache) {
  ChatBackend backend;
  auto started = start_sync_with_peer(backend);
  ASSERT_TRUE(started);
  const Uuid own = started->own_device;
  e2e::E2eAccount& peer = started->peer;
  const Uuid chat = started->chat;
  peer_sends(peer, chat, "text", "привет");
  // send_attachment names no chat, so the peer's chat has to be the open one; its single row
  // confirms that.
  ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));

  // Sent from here, from one byte to 30 MiB: the peer decrypts the same bytes.
  std::size_t opened_events = 0;  // the peer's ratchet opens each event once
  for (const fs::path& sent : {image("sent.png", Qt::darkGreen), patterned_file("one.bin", 1),
                               patterned_file("large.bin", 30u << 20)}) {
    SCOPED_TRACE(sent.filename().string());
    // Without this the "delivered" status of the previous file would end the wait below at once.
    backend.setStatus(QString());
    backend.send_attachment(QUrl::fromLocalFile(QString::fromStdString(sent.string())).toString());
    ASSERT_TRUE(test::spin_until([&] { return backend.status() == q("Файл доставлен в облако"); },
                                 std::chrono::seconds(60)))
        << backend.status().toStdString();
    EXPECT_FALSE(backend.busy());
    const auto stream = e2e::device_stream(*server_, peer.device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::optional<crypto::BoundContent> content;
    // The stream is fetched whole each round, and the index carries over, so the events of earlier
    // files are not opened again.
    for (; opened_events < stream->size(); ++opened_events) {
      const auto& event = (*stream)[opened_events];
      if (event.sender_device_id != own) continue;
      auto opened = e2e::open_event(peer, event);
      ASSERT_TRUE(opened) << opened.error().to_string();
      // Events of other kinds are opened too, but their content is dropped.
      if (opened->content_kind == "attachment") content = std::move(*opened);
    }
    ASSERT_TRUE(content);
    const fs::path at_peer = folder_.path() / ("at-peer-" + sent.filename().string());
    SavedFetch fetched;
    // Runs on this thread with the peer's store and token, so the result is there when the call
    // returns.
    backend::run_save_attachment_worker(
        {{peer.store, peer.origin, peer.access_token, peer.device_id, peer.state_key},
         chat,
         content->client_event_id,
         std::string(content->body.begin(), content->body.end())},
        at_peer, fetched);
    ASSERT_EQ(fetched.saved.size(), 1u);
    ASSERT_TRUE(fetched.saved[0]) << fetched.saved[0].error();
    EXPECT_EQ(test::read_text_file(at_peer), test::read_text_file(sent));
  }

  // Sent by the peer: it opens from the media cache, also once the server is gone.
  const fs::path received = image("received.png", Qt::magenta);
  // One id names the staged copy, the queue entry, the delivery pass, the row looked up below and
  // the cached file.
  const Uuid id = Uuid::random(random_);
  const auto staged = backend::stage_attachment_copy(peer.store.path, id, received, "file");
  ASSERT_TRUE(staged) << staged.error();
  const std::string preview = R"({"file_name":"received.png","mime":"image/png","size":1})";
  const std::int64_t now = now_unix_ms(SystemClock::instance());
  ASSERT_TRUE(store::enqueue_pending_upload(
      peer.store, id, chat, "attachment", *staged, "received.png", "image/png", std::nullopt,
      {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}, now));
  test::NoMediaPosts ignored;
  backend::run_media_delivery_worker(
      backend::MediaKind::attachment,
      {{peer.store, peer.origin, peer.access_token, peer.device_id, peer.state_key}, now, id},
      ignored);
  // Asks for the media kind as well as the id, and gives -1 until a row has both. It is called
  // again for each open, so no row index is kept.
  const auto row_of_id = [&] {
    for (std::int32_t i = 0; i < backend.message_count(); ++i) {
      if (backend.message_event_id(i) == q(id.to_string()) &&
          backend.message_attachment_media_kind(i) == q("image")) {
        return i;
      }
    }
    return -1;
  };
  ASSERT_TRUE(test::spin_until([&] { return row_of_id() >= 0; }, std::chrono::seconds(20)));
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    // Closed and cleared, so that the checks below can only be met by this round's open.
    backend.close_attachment_viewer();
    backend.setStatus(QString());
    backend.open_attachment(row_of_id());
    EXPECT_EQ(backend.status(), q("Загружаем защищённое вложение…"));
    ASSERT_TRUE(test::spin_until([&] { return !backend.busy(); }, std::chrono::seconds(20)));
    EXPECT_EQ(backend.status(), q("Вложение готово"));
    EXPECT_TRUE(backend.media_viewer_open());
    EXPECT_EQ(backend.media_viewer_name(), q("received.png"));
    const fs::path cached = QUrl(backend.media_viewer_source()).toLocalFile().toStdString();
    // The cache names the file after the event and keeps the extension of its type, not the
    // sender's file name.
    EXPECT_EQ(cached.filename(), id.to_string() + ".png");
    EXPECT_EQ(test::read_text_file(cached), test::read_text_file(received));
    // The first round has filled the cache; the second must give the same bytes with the server
    // stopped.
    if (open == 0) {
      const auto stopped = server_->stop();
      ASSERT_TRUE(stopped) << stopped.error().to_string();
    }
  }
}

}  // namespace
}  // namespace zb::bridge
