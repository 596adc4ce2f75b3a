// The store on a disk that fills up, and on a file or folder it may not write: operations fail
// with the database's error instead of crashing or claiming success, and everything committed
// before stays whole. Each scenario runs in a forked child, which can limit its own file sizes,
// mount a small file system of its own or give up root without touching the test program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "queue_test_support.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child and returns the text it hands back through a pipe. A child
// that crashes is reported as such, so that a crash fails the test, not the test program.
template <class Body>
std::string run_in_child(Body body) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(ends[0]);
    const std::string report = body();
    const auto written = ::write(ends[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 2);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally (wait status " + std::to_string(status) + ")";
  }
  return report;
}

constexpr std::string_view kSkip = "skip: ";

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

// --- a disk that fills up --------------------------------------------------------------------

// A way of running out of room for real. `prepare` readies the folder that will hold the store,
// `fill` leaves only `room` more bytes to write, `lift` gives the room back; each answers "" or
// what went wrong ("skip: ..." when the machine offers no such mechanism).
struct DiskLimit {
  const char* name;
  std::function<std::string(const fs::path& folder)> prepare;
  std::function<std::string(const fs::path& folder, std::size_t room)> fill;
  std::function<std::string(const fs::path& folder)> lift;
  // The database's error for a write that finds no room.
  const char* database_error;
};

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// RLIMIT_FSIZE: no file may grow past `room` bytes, and a write beyond fails with EFBIG
// (SIGXFSZ ignored), which SQLite reports as a write error.
DiskLimit file_size_limit() {
  return {"file_size_limit", [](const fs::path&) { return std::string(); },
          [](const fs::path&, std::size_t room) {
            std::signal(SIGXFSZ, SIG_IGN);
            ::rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = room;
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : errno_text("setrlimit");
          },
          [](const fs::path&) {
            ::rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : errno_text("setrlimit");
          },
          "disk I/O error"};
}

// A 4 MiB tmpfs mounted on the folder in a mount namespace of the child's own, filled up by a
// filler file: writes fail with ENOSPC, which is the disk being full.
fs::path filler(const fs::path& folder) {
  return folder / "filler";
}

DiskLimit full_file_system() {
  return {"full_file_system",
          [](const fs::path& folder) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
              return std::string(kSkip) + errno_text("no private tmpfs mount on this machine");
            }
            return std::string();
          },
          [](const fs::path& folder, std::size_t room) {
            const int fd = ::open(filler(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return errno_text("open filler");
            const std::string block(64 * 1024, 'f');
            off_t size = 0;
            for (ssize_t n = 0; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
            const int stopped = errno;
            std::string failed;
            if (stopped != ENOSPC) {
              failed = "filler stopped without ENOSPC";
            } else if (::ftruncate(fd, size - static_cast<off_t>(room)) != 0) {
              failed = errno_text("ftruncate filler");
            }
            ::close(fd);
            return failed;
          },
          [](const fs::path& folder) {
            return ::unlink(filler(folder).c_str()) == 0 ? "" : errno_text("unlink filler");
          },
          "database or disk is full"};
}

// A unit of rows that commits together, written for round `round`, and a query that gives one
// row per unit found in the database: its round and whether it is whole (1).
struct StoreWrite {
  const char* name;
  std::function<Status(const LocalStore&, int round)> write;
  std::string units_sql;
};

constexpr std::size_t kPlaintextBytes = 48 * 1024;
constexpr std::size_t kCiphertextBytes = 12 * 1024;
constexpr int kEventsPerPage = 4;

StoreWrite enqueue_large_plaintext() {
  return {"enqueue_plaintext",
          [](const LocalStore& store, int round) {
            const Bytes plaintext(kPlaintextBytes, static_cast<std::uint8_t>(round));
            return enqueue_pending_plaintext(store, event_id(round), conversation_id(1), "text",
                                             plaintext, 1000 + round);
          },
          // The queued row and the sender's decrypted copy must both be there, and equal.
          fmt::format("SELECT CAST(substr(client_event_id, 25) AS INTEGER),"
                      " p.plaintext IS d.plaintext AND length(p.plaintext) = {}"
                      " FROM pending_plaintext_messages p FULL JOIN decrypted_messages d"
                      " USING (client_event_id) ORDER BY 1",
                      kPlaintextBytes)};
}

StoreWrite ingest_sync_page() {
  return {"ingest_sync_page",
          [](const LocalStore& store, int round) {
            std::vector<CachedEvent> page;
            for (int k = 1; k <= kEventsPerPage; ++k) {
              const int sequence = round * 10 + k;
              page.push_back(CachedEvent{static_cast<std::uint64_t>(sequence), conversation_id(2),
                                         uuid("d0000000-0000-4000-8000-000000000001"),
                                         event_id(sequence), "m.olm.v2",
                                         Bytes(kCiphertextBytes, static_cast<std::uint8_t>(k)),
                                         wire::DateTime{2026, 12, 15, 10, 0, k, 0, 0}});
            }
            return apply_sync_page(store, page, "cursor");
          },
          fmt::format(
              "SELECT server_sequence / 10, count(*) = {0} AND sum(length(ciphertext)) = {0} * {1}"
              " FROM cached_events GROUP BY 1 ORDER BY 1",
              kEventsPerPage, kCiphertextBytes)};
}

// The room left for the store's writes: a few rounds fit, then the disk is full.
constexpr std::size_t kRoom = 256 * 1024;
constexpr int kRoundsBefore = 3;
constexpr int kMaxRounds = 64;

// Fills the disk under `write` and lists what went wrong; "" when the store behaved.
std::string fill_the_disk(const DiskLimit& limit, const StoreWrite& write, const fs::path& folder) {
  if (auto prepared = limit.prepare(folder); !prepared.empty()) return prepared;
  const fs::path path = folder / "Zembrik" / "client.sqlite3";
  const auto store = open_local_store(path);
  if (!store) return "open before the limit: " + store.error().to_string();
  std::vector<int> committed;
  for (int round = 0; round < kRoundsBefore; ++round) {
    if (auto done = write.write(*store, round); !done) {
      return "write before the limit: " + done.error().to_string();
    }
    committed.push_back(round);
  }

  if (auto filled = limit.fill(folder, kRoom); !filled.empty()) return filled;
  std::optional<Error> failure;
  for (int round = kRoundsBefore; round < kMaxRounds && !failure; ++round) {
    if (auto done = write.write(*store, round)) {
      committed.push_back(round);
    } else {
      failure = done.error();
    }
  }
  if (auto lifted = limit.lift(folder); !lifted.empty()) return lifted;

  std::string findings;
  if (!failure) {
    findings += "no write failed on the full disk\n";
  } else if (!failure->contexts().empty() ||
             failure->cause().find(limit.database_error) == std::string::npos) {
    findings += "unexpected error: " + failure->to_string() + "\n";
  }
  Rows whole;
  for (const int round : committed) whole.push_back({std::to_string(round), "1"});
  const Rows stored = query(path, write.units_sql);
  if (stored != whole) {
    findings +=
        "stored units differ from the " + std::to_string(committed.size()) + " committed rounds:";
    for (const auto& row : stored) findings += " [" + row[0] + ":" + row[1] + "]";
    findings += "\n";
  }
  if (const Rows check = query(path, "PRAGMA integrity_check"); check != Rows{{"ok"}}) {
    findings += "integrity check: " + (check.empty() ? "nothing" : check[0][0]) + "\n";
  }
  if (const auto reopened = open_local_store(path); !reopened) {
    findings += "reopen after the limit: " + reopened.error().to_string() + "\n";
  } else if (const auto again = write.write(*reopened, kMaxRounds); !again) {
    findings += "write after the limit: " + again.error().to_string() + "\n";
  }
  return findings;
}

struct DiskFullCase {
  DiskLimit limit;
  StoreWrite write;
};

void PrintTo(const DiskFullCase& c, std::ostream* os) {
  *os << c.limit.name << "/" << c.write.name;
}

void PrintTo(const DiskLimit& limit, std::ostream* os) {
  *os << limit.name;
}

// The folder that a limit is put on.
class DiskTest : public StoreTest {
 protected:
  fs::path disk() {
    fs::create_directories(folder_ / "disk");
    return folder_ / "disk";
  }
};

class StoreOnAFullDisk : public DiskTest, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(StoreOnAFullDisk, WriteFailsWithTheDatabaseErrorAndCommittedRowsStayWhole) {
  const auto& c = GetParam();
  const fs::path folder = disk();
  const std::string findings =
      run_in_child([&] { return fill_the_disk(c.limit, c.write, folder); });
  if (findings.starts_with(kSkip)) GTEST_SKIP() << findings;
  EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StoreOnAFullDisk,
    ::testing::Values(DiskFullCase{file_size_limit(), enqueue_large_plaintext()},
                      DiskFullCase{file_size_limit(), ingest_sync_page()},
                      DiskFullCase{full_file_system(), enqueue_large_plaintext()},
                      DiskFullCase{full_file_system(), ingest_sync_page()}),
    [](const auto& info) {
      return std::string(info.param.limit.name) + "_" + info.param.write.name;
    });

class NewStoreOnAFullDisk : public DiskTest, public ::testing::WithParamInterface<DiskLimit> {};

// Creating the schema on a disk with only 48 KiB left (room for SQLite's 32 KiB shared-memory
// index, not for the tables) fails; once there is room, opening the same file completes it.
TEST_P(NewStoreOnAFullDisk, OpeningFailsAndSucceedsOnceThereIsRoom) {
  const DiskLimit& limit = GetParam();
  const fs::path folder = disk();
  const std::string findings = run_in_child([&]() -> std::string {
    if (auto prepared = limit.prepare(folder); !prepared.empty()) return prepared;
    const fs::path path = folder / "Zembrik" / "client.sqlite3";
    fs::create_directories(path.parent_path());
    if (auto filled = limit.fill(folder, 48 * 1024); !filled.empty()) return filled;
    const auto refused = open_local_store(path);
    if (auto lifted = limit.lift(folder); !lifted.empty()) return lifted;
    std::string found;
    if (refused) {
      found += "opening succeeded on a full disk\n";
    } else if (!refused.error().contexts().empty() ||
               refused.error().cause().find(limit.database_error) == std::string::npos) {
      found += "unexpected error: " + refused.error().to_string() + "\n";
    }
    if (const auto opened = open_local_store(path); !opened) {
      found += "reopen: " + opened.error().to_string() + "\n";
    } else if (const auto tables =
                   query(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
               tables != Rows{{"24"}}) {  // the schema's 21 and the 3 created after it
      found += "tables after reopening: " + (tables.empty() ? "none" : tables[0][0]) + "\n";
    }
    return found;
  });
  if (findings.starts_with(kSkip)) GTEST_SKIP() << findings;
  EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Limits, NewStoreOnAFullDisk,
                         ::testing::Values(file_size_limit(), full_file_system()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a file or folder the store may not write ------------------------------------------------

struct ReadOnlyCase {
  const char* name;
  fs::perms file_mode;
  fs::perms folder_mode;
  // The database errors of opening the store, writing a value and reading it back, each
  // without a message in front; "" for a step that succeeds.
  const char* open_error;
  const char* write_error;
  const char* read_error;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kReadable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr auto kWritable = kReadable | fs::perms::owner_write;
constexpr auto kSearchable =
    kReadable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

class StoreWithoutWriteAccess : public StoreTest,
                                public ::testing::WithParamInterface<ReadOnlyCase> {
 protected:
  // Root writes through any mode, so as root the files go to nobody, who is then bound by
  // them in the child.
  static constexpr uid_t kNobody = 65534;

  void hand_over(const fs::path& root) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
};

std::string step_mismatch(const char* step, const std::string& outcome, const char* expected) {
  const bool ok = *expected == '\0' ? outcome == "ok" : outcome.starts_with(expected);
  return ok ? "" : std::string(step) + ": " + outcome + "\n";
}

TEST_P(StoreWithoutWriteAccess, OperationsFailWithTheDatabaseErrorAndKeepTheStoredValue) {
  const auto& c = GetParam();
  const LocalStore store = open_store();
  ASSERT_TRUE(set_client_metadata(store, "k", "before").has_value());
  hand_over(folder_);
  fs::permissions(db_path(), c.file_mode);
  fs::permissions(db_path().parent_path(), c.folder_mode);

  const std::string findings = run_in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return errno_text("dropping root");
    }
    return step_mismatch("open", outcome(open_local_store(db_path())), c.open_error) +
           step_mismatch("write", outcome(set_client_metadata(store, "k", "after")),
                         c.write_error) +
           step_mismatch("read", outcome(get_client_metadata(store, "k")), c.read_error);
  });
  EXPECT_EQ(findings, "");

  fs::permissions(db_path(), kWritable);
  fs::permissions(db_path().parent_path(), kSearchable | fs::perms::owner_write);
  EXPECT_EQ(query(db_path(), "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(get_client_metadata(store, "k").value(), "before");
  EXPECT_TRUE(set_client_metadata(store, "k", "after").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StoreWithoutWriteAccess,
    ::testing::Values(ReadOnlyCase{"read_only_file", kReadable,
                                   kSearchable | fs::perms::owner_write,
                                   "attempt to write a readonly database",
                                   "attempt to write a readonly database", ""},
                      // Without its write-ahead log and shared-memory files, which it cannot
                      // create, the database cannot even be read.
                      ReadOnlyCase{"read_only_folder", kWritable, kSearchable,
                                   "attempt to write a readonly database",
                                   "attempt to write a readonly database",
                                   "attempt to write a readonly database"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zb::store::testing
