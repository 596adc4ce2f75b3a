// Private files and folders: what exists already is tightened, what another user owns or what
// is not of the expected kind is refused with the path and the reason, and nothing else of the
// entry changes.

#include "zb/base/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/temp_dir.hpp"

namespace zb {
namespace {

namespace fs = std::filesystem;

// lstat looks at the entry itself, so a symbolic link gives its own mode and not its target's. The
// mask keeps the set-id and sticky bits along with the permissions.
std::optional<unsigned> mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & 07777;
}

// The mode is set after the file exists because the umask trims only the mode given at creation;
// this way the file has exactly `mode`.
void make_file(const fs::path& path, unsigned mode) {
  std::ofstream(path) << "content";
  fs::permissions(path, fs::perms(mode));
}

void make_folder(const fs::path& path, unsigned mode) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
}

// Each case prepares an entry in a fresh folder, runs one of the three operations on it, and
// checks the mode left behind and then either success or the failure's code and path.
TEST(PrivateFiles, TightenOrRefuseWhatIsThere) {
  using Operation = std::function<Status(const fs::path&)>;
  const Operation folder = create_private_folder;
  const Operation file = create_private_file;
  const Operation present = make_private_if_present;
  struct Case {
    const char* name;
    Operation operation;
    std::function<void(const fs::path&)> prepare;  // nothing: the path is absent
    std::optional<unsigned> mode_after;            // nothing: the path stays absent
    std::optional<PrivateFileFailure> failure;
  };
  // Both helpers return a function that makes the entry later, once the case's path is known. The
  // mode is captured by copy because the helper's own parameter is gone by then.
  const auto file_of = [](unsigned mode) { return [=](const fs::path& p) { make_file(p, mode); }; };
  const auto folder_of = [](unsigned mode) {
    return [=](const fs::path& p) { make_folder(p, mode); };
  };
  // The target is loose at 0644, so a change made through the link would show in its mode.
  const auto link_to_loose_file = [](const fs::path& p) {
    make_file(p.string() + ".target", 0644);
    fs::create_symlink(p.string() + ".target", p);
  };
  // Tightening also drops the special bits: 01777 becomes 0700 and 02660 becomes 0600. A mode that
  // is already private is not widened, so 0400 stays 0400. Refused entries keep their mode; for a
  // link that is 0777, which Linux reports for symbolic links.
  const Case cases[] = {
      {"a new folder", folder, nullptr, 0700, std::nullopt},
      {"a loose folder", folder, folder_of(0755), 0700, std::nullopt},
      {"a folder open to all, sticky", folder, folder_of(01777), 0700, std::nullopt},
      {"a private folder stays", folder, folder_of(0700), 0700, std::nullopt},
      {"a file where the folder goes", folder, file_of(0600), 0600, kPrivateFileWrongType},
      {"a new file", file, nullptr, 0600, std::nullopt},
      {"a loose file", file, file_of(0644), 0600, std::nullopt},
      {"a set-group-id file", file, file_of(02660), 0600, std::nullopt},
      {"a read-only private file stays", file, file_of(0400), 0400, std::nullopt},
      {"a folder where the file goes", file, folder_of(0700), 0700, kPrivateFileWrongType},
      {"a link where the file goes", file, link_to_loose_file, 0777, kPrivateFileWrongType},
      {"nothing there", present, nullptr, std::nullopt, std::nullopt},
      {"a loose file there", present, file_of(0666), 0600, std::nullopt},
      {"a loose folder there", present, folder_of(0775), 0700, std::nullopt},
      {"a link there", present, link_to_loose_file, 0777, kPrivateFileWrongType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir root;
    const fs::path path = root.path() / "entry";
    if (c.prepare) c.prepare(path);
    const Status made = c.operation(path);
    // Compared for refused cases too, so an operation that changed the entry before failing would
    // be caught.
    EXPECT_EQ(mode_of(path), c.mode_after);
    if (!c.failure) {
      EXPECT_TRUE(made) << made.error().to_string();
      continue;
    }
    ASSERT_FALSE(made);
    // The code is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(made.error().code());
    EXPECT_EQ(made.error().code()->domain, kPrivateFileDomain);
    EXPECT_EQ(made.error().code()->kind, *c.failure);
    EXPECT_EQ(made.error().outermost_phrase(), path.string());
    // A link is refused without changing what it points to.
    if (fs::is_symlink(path)) {
      EXPECT_EQ(mode_of(path.string() + ".target"), 0644u);
    }
  }
}

TEST(PrivateFiles, NewFoldersAreMadeWithTheirMissingParents) {
  const test::TempDir root;
  const fs::path deep = root.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folder(deep));
  // The parents must be private as well, not just the last folder; made plainly under a umask of
  // 022 they would have 0755.
  for (const fs::path& made : {root.path() / "a", root.path() / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
}

TEST(PrivateFiles, AnEntryOfAnotherUserIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  // The number needs no account behind it, since chown takes any id. It only has to differ from
  // the superuser's 0.
  constexpr uid_t kOtherUser = 4242;
  using Operation = std::function<Status(const fs::path&)>;
  struct Case {
    const char* name;
    Operation operation;
    bool folder;
  };
  const Case cases[] = {
      {"folder", create_private_folder, true},
      {"file", create_private_file, false},
      {"file if present", make_private_if_present, false},
      {"folder if present", make_private_if_present, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir root;
    const fs::path path = root.path() / "entry";
    if (c.folder) {
      make_folder(path, 0755);
    } else {
      make_file(path, 0644);
    }
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    // The system would let the superuser change this entry, so the refusal has to come from the
    // operation's own look at the owner.
    const Status made = c.operation(path);
    ASSERT_FALSE(made);
    // The third field of the code carries the owner's uid, which the text repeats after the path.
    EXPECT_EQ(made.error().code(),
              (ErrorCode{kPrivateFileDomain, kPrivateFileOwnedByAnotherUser, kOtherUser}));
    EXPECT_EQ(made.error().to_string(), path.string() + ": owned by another user (uid 4242)");
    // Both modes are looser than the private ones, so finding them unchanged shows that nothing
    // was tightened before the refusal.
    EXPECT_EQ(mode_of(path), c.folder ? 0755u : 0644u);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace zb
