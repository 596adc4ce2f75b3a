/*
 * Checks that a file-backed credential store keeps its entries where other processes find them,
 * and that failures scripted into it surface as the expected errors of the session and pickle key
 * functions. Forked children and the parent each open their own store on one path, so the file is
 * what links them, and a child reports back through its exit status.
 */
#include "support/file_credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"

namespace zb::test {
namespace {

using net::CredentialFailure;

const wire::StoredSession kSession{1, "token-of-the-child", "", std::nullopt, std::nullopt};

// Runs `body` in a child process and gives its exit status (0 when the body returned true).
int in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child here without running inherited exit handlers; if it returned, a second
  // process would go on with the parent's test.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = -1;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileCredentialStore, TwoProcessesOnOneFileSeeEachOthersWrites) {
  TempDir folder;
  const auto file = folder.path() / "credentials";
  EXPECT_EQ(in_child([&] {
              FileCredentialStore store(file);
              return net::save_stored_session(store, kSession).has_value();
            }),
            0);
  FileCredentialStore store(file);
  EXPECT_EQ(net::load_stored_session(store), kSession);

  SeededRandom random(1);
  const auto key = net::load_or_create_pickle_key(store, random);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(in_child([&] {
              FileCredentialStore child_store(file);
              // Another seed would create another key, so the match shows that the child read the
              // one already in the file.
              SeededRandom other(2);
              return net::load_or_create_pickle_key(child_store, other) == key;
            }),
            0);
}

TEST(FileCredentialStore, ConcurrentWritersOfTwoEntriesLoseNeither) {
  TempDir folder;
  const auto file = folder.path() / "credentials";
  constexpr int kRounds = 50;
  const auto writer = [&](std::string_view account) {
    // `account` is a parameter of the outer call and gone by the time the closure runs, so it is
    // captured by value.
    return [&, account] {
      FileCredentialStore store(file);
      for (int i = 0; i < kRounds; ++i) {
        auto entry = store.open(account);
        if (!entry || !(*entry)->write(std::string(account) + std::to_string(i))) return false;
      }
      return true;
    };
  };
  // Forked by hand because in_child waits for its child, and the two writers have to overlap.
  const pid_t first = ::fork();
  if (first == 0) ::_exit(writer("first")() ? 0 : 1);
  EXPECT_EQ(in_child(writer("second")), 0);
  int status = -1;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FileCredentialStore store(file);
  EXPECT_EQ(store.value("first").value(), "first49");
  EXPECT_EQ(store.value("second").value(), "second49");
}

TEST(FileCredentialStore, ScriptedFailuresAndRawBytesReachTheOperations) {
  TempDir folder;
  const auto file = folder.path() / "credentials";
  FileCredentialStore store(file);
  ASSERT_TRUE(store.set_value(net::kSessionAccount, "before"));
  ASSERT_TRUE(store.fail_write(net::kSessionAccount));
  // Read after fail_write, so whatever the scripting itself puts in the file belongs to the
  // baseline.
  const std::string file_before = read_text_file(file);
  EXPECT_EQ(net::save_stored_session(store, kSession).error().to_string(), net::kSessionNotSaved);
  EXPECT_EQ(read_text_file(file), file_before) << "a refused write leaves the file as it was";

  // C3 opens a two-byte UTF-8 sequence, and 28 is no continuation byte.
  ASSERT_TRUE(store.set_value(net::kPickleKeyAccount, std::string("\xc3\x28", 2)));
  auto entry = store.open(net::kPickleKeyAccount);
  ASSERT_TRUE(entry);
  const auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(net::credential_failure_of(read.error()), CredentialFailure::bad_encoding);
  SeededRandom random(1);
  EXPECT_EQ(net::load_or_create_pickle_key(store, random).error().to_string(),
            net::kPickleKeyUnreadable);

  // A separate file, without the failure and the bad bytes set up above.
  FileCredentialStore other(folder.path() / "other");
  ASSERT_TRUE(other.fail_read(net::kSessionAccount, CredentialFailure::no_storage_access));
  EXPECT_EQ(net::load_stored_session(other).error().to_string(), net::kSessionNotFound);
  ASSERT_TRUE(other.fail_open(net::kPickleKeyAccount));
  EXPECT_EQ(net::load_or_create_pickle_key(other, random).error().to_string(),
            net::kPickleKeyStoreUnavailable);
}

}  // namespace
}  // namespace zb::test
