/*
 * Checks where the data folder is placed and that it ends up private. The location is derived from
 * LOCALAPPDATA, then XDG_DATA_HOME, then HOME; creating it must give mode 0700 whether the folder
 * is new or already there, and must fail when a file is in the way.
 */
#include "backend/runtime/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace zb::backend {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// fails a comparison with 0700.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(DataFolder, FollowsTheEnvironmentAndIsCreatedPrivate) {
  const test::TempDir root;
  const std::string base = root.path().string();
  struct Case {
    std::string name;
    std::optional<std::string> local_app_data, xdg_data_home, home;
    std::optional<fs::path> expected;
  };
  // Each row takes away one more source. The row with empty and relative values uses "home2"
  // because "home" was already created by the row before it, and the creation of parents should be
  // tested afresh.
  const std::vector<Case> cases = {
      {"LOCALAPPDATA set", base + "/local", base + "/xdg", base + "/home",
       root.path() / "local/Zembrik"},
      {"LOCALAPPDATA unset, XDG_DATA_HOME set", std::nullopt, base + "/xdg", base + "/home",
       root.path() / "xdg/Zembrik"},
      {"both unset, HOME set", std::nullopt, std::nullopt, base + "/home",
       root.path() / "home/.local/share/Zembrik"},
      {"empty and relative values count as unset", "", "relative/xdg", base + "/home2",
       root.path() / "home2/.local/share/Zembrik"},
      {"none of the three", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    const test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    const test::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_folder_path(), c.expected);
    const auto created = data_folder();
    if (!c.expected) {
      EXPECT_FALSE(created);
      // Without a usable variable there is no path, so the checks below would dereference an empty
      // result.
      continue;
    }
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*created, *c.expected);
    EXPECT_TRUE(fs::is_directory(*created));
    EXPECT_EQ(mode_of(*created), 0700u);
    EXPECT_EQ(mode_of(created->parent_path()), 0700u) << "missing parents are private too";
  }
}

TEST(DataFolder, AnExistingFolderIsMadePrivateWithItsContentKept) {
  const test::TempDir root;
  const fs::path folder = root.path() / "Zembrik";
  fs::create_directory(folder);
  // Set explicitly, because the mode given at creation depends on the umask; 0755 is open enough
  // for the tightening to 0700 to show.
  fs::permissions(folder, fs::perms(0755));
  test::ScopedEnv local("LOCALAPPDATA", root.path().string());
  {
    std::FILE* kept = std::fopen((folder / "client.sqlite3").c_str(), "w");
    std::fclose(kept);
  }

  ASSERT_TRUE(data_folder());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::exists(folder / "client.sqlite3"));
}

TEST(DataFolder, APathThatIsAFileIsRefused) {
  const test::TempDir root;
  {
    std::FILE* file = std::fopen((root.path() / "Zembrik").c_str(), "w");
    std::fclose(file);
  }
  test::ScopedEnv local("LOCALAPPDATA", root.path().string());
  EXPECT_FALSE(data_folder());
  // A file cannot have children, so creating a folder below it has to fail too.
  EXPECT_FALSE(create_private_folder(root.path() / "Zembrik" / "logs"));
}

}  // namespace
}  // namespace zb::backend
