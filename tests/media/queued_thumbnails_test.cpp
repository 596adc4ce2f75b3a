// The previews of queued files: made once per row and staged file from the staged copy, on a
// worker thread, nothing for a file that is not an image or a row with no staged file.

#include "backend/media/queued_thumbnails.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/attachments/inline_thumbnail.hpp"
#include "media/thumbnail_test_support.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::backend::testing {
namespace {

class QueuedThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local_store(folder_.path() / "store.db", SystemClock::instance());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_.emplace(std::move(*opened));
  }

  void queue(const Uuid& event, const std::filesystem::path& staged, std::string_view mime) {
    const std::string preview = R"({"mime":"x"})";
    ASSERT_TRUE(store::enqueue_pending_upload(
        *store_, event, conversation_, "attachment", staged, staged.filename().string(), mime,
        std::nullopt,
        std::span(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()), 1000));
  }

  // Counts the previews made and notes whether one was made on the test's own thread.
  QueuedThumbnails counting() {
    return QueuedThumbnails([this](const std::filesystem::path& path, std::string_view mime) {
      if (std::this_thread::get_id() == caller_) made_on_caller_ = true;
      auto made = make_shell_thumbnail(path, mime);
      ++made_;
      return made;
    });
  }

  // The URL of `row` once the worker has finished with it: polled until the count of made
  // previews reaches `made`, then read once more.
  std::string settled_url(QueuedThumbnails& thumbnails, const Uuid& row, std::string_view mime,
                          int made) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (made_ < made && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(made_, made) << "the worker did not finish";
    // The count rises just before the result is stored.
    std::string url = thumbnails.data_url(*store_, row, mime);
    while (url.empty() && mime.starts_with("image/") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      url = thumbnails.data_url(*store_, row, mime);
    }
    return url;
  }

  test::TempDir folder_;
  std::optional<store::LocalStore> store_;
  Uuid conversation_ = Uuid::parse("00000000-0000-4000-8000-0000000000c1").value();
  const std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<int> made_ = 0;
  std::atomic<bool> made_on_caller_ = false;
};

const Uuid kImageRow = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
const Uuid kTextRow = Uuid::parse("00000000-0000-4000-8000-000000000002").value();
const Uuid kUnqueuedRow = Uuid::parse("00000000-0000-4000-8000-000000000003").value();

TEST_F(QueuedThumbnailsTest, MakesThePreviewOfAStagedImageOnce) {
  const auto staged = folder_.path() / "staged.png";
  save_image(photo_like(120, 90), staged, "PNG");
  queue(kImageRow, staged, "image/png");
  QueuedThumbnails thumbnails = counting();

  EXPECT_EQ(thumbnails.data_url(*store_, kImageRow, "image/png"), "") << "not made yet";
  const std::string url = settled_url(thumbnails, kImageRow, "image/png", 1);
  EXPECT_FALSE(made_on_caller_) << "the caller's thread never decodes";
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
  EXPECT_EQ(inline_thumbnail_url("image/jpeg", std::string_view(url).substr(kPrefix.size())),
            url);
  EXPECT_EQ(thumbnails.data_url(*store_, kImageRow, "image/png"), url);
  EXPECT_EQ(made_, 1);
}

TEST_F(QueuedThumbnailsTest, GivesNothingForOtherFilesAndRemembersIt) {
  const auto staged = folder_.path() / "notes.txt";
  write_bytes(staged, "plain words");
  queue(kTextRow, staged, "text/plain");
  QueuedThumbnails thumbnails = counting();

  EXPECT_EQ(thumbnails.data_url(*store_, kTextRow, "text/plain"), "");
  EXPECT_EQ(settled_url(thumbnails, kTextRow, "text/plain", 1), "");
  EXPECT_EQ(thumbnails.data_url(*store_, kTextRow, "text/plain"), "");
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(thumbnails.data_url(*store_, kUnqueuedRow, "image/png"), "");
  EXPECT_EQ(made_, 1) << "no staged file, nothing to decode";
}

}  // namespace
}  // namespace zb::backend::testing
