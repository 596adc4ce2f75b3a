// The previews of queued files: made once per row and staged file from the staged copy,
// nothing for a file that is not an image or a row with no staged file.

#include "backend/media/queued_thumbnails.hpp"

#include <gtest/gtest.h>

#include "backend/inline_thumbnail.hpp"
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

  QueuedThumbnails counting() {
    return QueuedThumbnails([this](const std::filesystem::path& path, std::string_view mime) {
      ++made_;
      return make_shell_thumbnail(path, mime);
    });
  }

  test::TempDir folder_;
  std::optional<store::LocalStore> store_;
  Uuid conversation_ = Uuid::parse("00000000-0000-4000-8000-0000000000c1").value();
  int made_ = 0;
};

const Uuid kImageRow = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
const Uuid kTextRow = Uuid::parse("00000000-0000-4000-8000-000000000002").value();
const Uuid kUnqueuedRow = Uuid::parse("00000000-0000-4000-8000-000000000003").value();

TEST_F(QueuedThumbnailsTest, MakesThePreviewOfAStagedImageOnce) {
  const auto staged = folder_.path() / "staged.png";
  save_image(photo_like(120, 90), staged, "PNG");
  queue(kImageRow, staged, "image/png");
  QueuedThumbnails thumbnails = counting();

  const std::string url = thumbnails.data_url(*store_, kImageRow, "image/png");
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
  EXPECT_EQ(thumbnails.data_url(*store_, kTextRow, "text/plain"), "");
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(thumbnails.data_url(*store_, kUnqueuedRow, "image/png"), "");
  EXPECT_EQ(made_, 1) << "no staged file, nothing to decode";
}

}  // namespace
}  // namespace zb::backend::testing
