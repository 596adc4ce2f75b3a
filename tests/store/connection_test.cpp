// Opening the store and its connections, bad files and folders, and the SQLite layer's
// statements, column readers and transactions.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "store_test_support.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/wire.hpp"

namespace zb::store::testing {
namespace {

using namespace std::chrono_literals;

// The tests open real database files, whether good, damaged, foreign or out of reach, and check
// both the error that comes back and what is left on disk. StoreKeptConnection then shows when
// operations share one connection, using a temporary table as the mark of which connection was
// lent. StoreSqliteLayer covers column readers, statements, transactions and the wait for the
// write lock. Results are often read with query, which takes the path and not the connection under
// test, so it shows what was really committed. This helper writes the content byte for byte, zero
// bytes included, and closes the file before it returns.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

using StoreOpening = StoreTest;

TEST_F(StoreOpening, FolderThatCannotBeCreatedIsNamed) {
  // A plain file stands where a folder is needed, so creating the folder fails for every user,
  // root included.
  write_file(folder_ / "plain-file", "x");
  const std::filesystem::path path = folder_ / "plain-file" / "Zembrik" / "client.sqlite3";
  const auto store = open_local_store(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().contexts(), std::vector<std::string>{"create client data directory " +
                                                               path.parent_path().string()});
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StoreOpening, FileThatCannotBeOpenedIsNamed) {
  std::filesystem::create_directories(db_path());  // a folder where the file should be
  const auto store = open_local_store(db_path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().contexts(),
            std::vector<std::string>{"open client SQLite " + db_path().string()});
  EXPECT_NE(store.error().cause().find("unable to open database file"), std::string::npos);
}

TEST_F(StoreOpening, PathWithANulCharacterIsRefused) {
  // SQLite takes its path as a C string, which ends at the first NUL. Without the refusal,
  // "client" would be opened in place of the path given, and the last check shows that no such
  // file appeared.
  const std::string path = (folder_ / "client").string() + std::string(1, '\0') + "x";
  const auto store = open_local_store(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().cause(), "database path contains a NUL character");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "client"));
}

TEST_F(StoreOpening, DatabaseAndItsWriteAheadFilesAreReadableByTheOwnerOnly) {
  // The mask is set to a usual, open value so that the strict permissions below cannot come from
  // the environment. With 022 alone a new file could still be readable by everyone. The mask
  // belongs to the whole process, so it is put back afterwards.
  const mode_t earlier_mask = ::umask(022);
  const auto store = open_local_store(db_path());
  ASSERT_TRUE(store) << store.error().to_string();
  // This connection has to stay open through the loop below: SQLite removes the -wal and -shm
  // files when the last connection closes.
  auto connection = open_store_connection(*store);
  ASSERT_TRUE(connection) << connection.error().to_string();
  ASSERT_TRUE(
      connection->execute("CREATE TABLE mode_probe (x); INSERT INTO mode_probe VALUES (1);"));
  ::umask(earlier_mask);
  // SQLite gives the two side files the mode of the main file, so the main file's mode must be
  // right before they are created.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = db_path().string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
}

struct BadFileCase {
  const char* name;
  std::string content;
  // Searched for inside the cause, so other words may stand around it.
  const char* error_part;
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreBadDatabaseFile : public StoreTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(StoreBadDatabaseFile, OpeningFailsWithTheDatabaseErrorAndKeepsTheFile) {
  const auto& c = GetParam();
  // The folder is made by hand, since the store has not been opened yet and write_file creates no
  // folders.
  std::filesystem::create_directories(db_path().parent_path());
  write_file(db_path(), c.content);
  const auto store = open_local_store(db_path());
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().cause().find(c.error_part), std::string::npos)
      << store.error().to_string();
  // Only a failed open names the file; the file itself is left for the user to inspect.
  EXPECT_TRUE(store.error().contexts().empty()) << store.error().to_string();
  std::ifstream in(db_path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
}

// The header text is built with an explicit length of 16 because its closing NUL is part of it.
// With 4080 bytes of filler the file is 4096 bytes long, like the first case. A right header alone
// must not be enough to pass as a database.
INSTANTIATE_TEST_SUITE_P(
    Files, StoreBadDatabaseFile,
    ::testing::Values(BadFileCase{"text_file", std::string(4096, 'z'), "file is not a database"},
                      BadFileCase{"sqlite_header_then_garbage",
                                  std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f'),
                                  "file is not a database"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreOpening, CorruptedStoreFailsItsOperationsWithoutCrashing) {
  const LocalStore store = open_store();
  ASSERT_TRUE(set_client_metadata(store, "k", "v").has_value());
  // Fold the write-ahead log into the file, then overwrite the second page and beyond.
  execute(db_path(), "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Opening for both reading and writing keeps the content. With out alone the stream would
    // empty the file, and the first page would be lost too.
    std::fstream file(db_path(), std::ios::binary | std::ios::in | std::ios::out);
    // The first 4096 bytes stay, so the file still begins like a database. The garbage covers
    // bytes 4096 to 16383, and the damage is met only when those pages are read.
    file.seekp(4096);
    const std::string garbage(3 * 4096, '\xa5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const auto reopened = open_local_store(db_path());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().to_string().find("malformed"), std::string::npos)
      << reopened.error().to_string();
  // Operations on the damaged file report the damage as an error.
  EXPECT_NE(error_text(get_client_metadata(store, "k")).find("malformed"), std::string::npos);
  EXPECT_NE(error_text(set_client_metadata(store, "k", "w")).find("malformed"), std::string::npos);
}

TEST_F(StoreOpening, ForeignDatabaseWithClashingTablesIsRefused) {
  std::filesystem::create_directories(db_path().parent_path());
  // The table has a name the store uses but other columns, so the open fails on a column that is
  // missing.
  execute(db_path(), "CREATE TABLE cached_events (id INTEGER PRIMARY KEY, payload TEXT)");
  const auto store = open_local_store(db_path());
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().cause().find("no such column"), std::string::npos)
      << store.error().to_string();
  // The table's definition is still the text it was created with: the refused open has not altered
  // the foreign schema.
  EXPECT_EQ(query(db_path(), "SELECT sql FROM sqlite_master WHERE name = 'cached_events'"),
            (Rows{{"CREATE TABLE cached_events (id INTEGER PRIMARY KEY, payload TEXT)"}}));
}

TEST_F(StoreOpening, OperationAfterTheFileWasDeletedFailsWithNoSuchTable) {
  const LocalStore store = open_store();
  // The store value keeps no connection open, so the next operation opens the path again. SQLite
  // then creates a new, empty file, which is why the error is a missing table and not a failed
  // open, and why the file exists again at the end. The side files go too, since they belong to
  // the old database.
  std::filesystem::remove(db_path());
  std::filesystem::remove(db_path().string() + "-wal");
  std::filesystem::remove(db_path().string() + "-shm");
  const auto value = get_client_metadata(store, "k");
  EXPECT_NE(error_text(value).find("no such table: client_metadata"), std::string::npos)
      << error_text(value);
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// Runs `body` in a child process that cannot write to folders it does not own (as root it
// becomes nobody first), and expects it to exit with 0.
template <class Body>
void as_unprivileged_process(Body body) {
  // Giving up root cannot be undone, so it is done in a child and the test process keeps its
  // rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer change it. Exit
    // code 3 tells a failed change of user from a body that returned false, which gives 1. _exit
    // leaves without running the exit handlers and static destructors copied from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read, so a crash has to be caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StoreOpening, ReadOnlyFolderFailsToOpenAndToWrite) {
  namespace fs = std::filesystem;
  const fs::path fresh = folder_ / "read-only-new" / "client.sqlite3";
  // The folder is there already, so what fails later is opening the file and not creating its
  // folder.
  fs::create_directories(fresh.parent_path());
  const LocalStore existing = open_store();
  ASSERT_TRUE(set_client_metadata(existing, "k", "before").has_value());
  // Moves the value "before" from the log into the main file and empties the log, so that it can
  // be read once the folder allows no new files.
  execute(db_path(), "PRAGMA wal_checkpoint(TRUNCATE)");
  // Without write permission on the folder neither a database nor its side files can be created in
  // it. This comes after the existing store was made and filled, which needs that permission.
  for (const fs::path& path : {folder_, fresh.parent_path(), db_path().parent_path()}) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }
  fs::permissions(db_path(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // The body gives its verdict as a bool, because a failed EXPECT in the child would not be
  // counted in the parent. Only the exit code crosses over.
  as_unprivileged_process([&] {
    const auto store = open_local_store(fresh);
    const bool refused_new =
        !store.has_value() && store.error().contexts() ==
                                  std::vector<std::string>{"open client SQLite " + fresh.string()};
    // The existing file cannot take a write: the operation says so instead of losing it.
    const auto written = set_client_metadata(existing, "k", "after");
    return refused_new && !written.has_value() && !fs::exists(fresh);
  });
  EXPECT_EQ(query(db_path(), "SELECT value FROM client_metadata WHERE key = 'k'"),
            (Rows{{"before"}}));
}

// --- the kept connection --------------------------------------------------------------------

class StoreKeptConnection : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
  }

  // Whether the next operation's connection is the one that made the temporary table "probe":
  // a temporary table is seen by its own connection only.
  bool sees_probe() {
    auto connection = open_store_connection(store_);
    // Preparing is enough, since SQLite looks up table names while compiling. A failed open also
    // gives false.
    return connection && connection->prepare("SELECT * FROM temp.probe").has_value();
  }

  void make_probe() {
    // The connection goes back when this function returns. The temporary table lasts only if a
    // keeper holds the connection; otherwise both are gone at once.
    auto connection = open_store_connection(store_);
    ASSERT_TRUE(connection && connection->execute("CREATE TEMP TABLE probe (x)"));
  }

  LocalStore store_;
};

TEST_F(StoreKeptConnection, TheOperationsOfItsThreadShareItWhileItLives) {
  // The optional lets the test end the keeper's life at a chosen point, with reset, while the lent
  // connection is still alive.
  auto kept = std::optional(KeptConnection::open(store_).value());
  make_probe();
  EXPECT_TRUE(sees_probe());
  // Starts as true, so that the check can pass only if the thread really ran and found no table.
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = sees_probe(); }).join();
  EXPECT_FALSE(seen_elsewhere);
  // Another store at another path opens its own.
  const LocalStore other = open_local_store(folder_ / "other" / "client.sqlite3").value();
  auto connection = open_store_connection(other);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->prepare("SELECT * FROM temp.probe").has_value());

  // Still lent when the keeper goes: the connection stays usable until it goes itself.
  auto lent = open_store_connection(store_).value();
  kept.reset();
  EXPECT_TRUE(lent.prepare("SELECT * FROM temp.probe").has_value());
  // With the keeper gone the next operation opens a connection of its own, although the old one is
  // still in use here.
  EXPECT_FALSE(sees_probe());
}

TEST_F(StoreKeptConnection, ASecondKeeperOnItsThreadSharesTheFirst) {
  auto first = std::optional(KeptConnection::open(store_).value());
  make_probe();
  // The second keeper is opened while the first lives and takes over the same connection. Had it
  // opened another, the probe table would be gone after the reset.
  const auto second = KeptConnection::open(store_).value();
  first.reset();
  EXPECT_TRUE(sees_probe());
}

// The statements a connection keeps compiled do not make it busy; one still in use does.
TEST_F(StoreKeptConnection, OnlyAStatementInUseKeepsItFromBeingLent) {
  const auto kept = KeptConnection::open(store_).value();
  make_probe();
  // Declared outside the block, so that the statement outlives the connection object it was
  // prepared on.
  std::optional<sqlite::Statement> outliving;
  {
    auto lent = open_store_connection(store_).value();
    // This statement is dropped at the end of the line, so it may stay compiled but no longer
    // counts as in use. The next one is kept and does.
    ASSERT_TRUE(lent.prepare("SELECT 1").has_value());
    outliving = lent.prepare("SELECT 2").value();
  }
  // The statement for SELECT 2 is still held, so the operation gets another connection, without
  // the table. After the reset the kept one is lent again.
  EXPECT_FALSE(sees_probe());
  outliving.reset();
  EXPECT_TRUE(sees_probe());
}

TEST_F(StoreKeptConnection, AnOperationWhileItIsInUseOpensItsOwn) {
  const auto kept = KeptConnection::open(store_).value();
  make_probe();
  auto lent = open_store_connection(store_).value();
  auto transaction = sqlite::Transaction::begin(lent, sqlite::TransactionKind::immediate).value();
  ASSERT_TRUE(lent.execute("INSERT INTO client_metadata VALUES ('k', 'in the transaction')"));
  // The operation gets another connection while this one is lent, so it cannot slip into a
  // transaction that is not its own.
  EXPECT_FALSE(sees_probe());
  // Its own connection waits for the write lock as it always did.
  auto own = open_store_connection(store_).value();
  // Shortened so that the refusal comes quickly. SQLite allows one writer at a time, and the lent
  // connection holds that place.
  own.set_busy_timeout(std::chrono::milliseconds(50));
  EXPECT_NE(error_text(sqlite::Transaction::begin(own, sqlite::TransactionKind::immediate))
                .find("database is locked"),
            std::string::npos);
}

TEST_F(StoreKeptConnection, ATransactionLeftOpenIsRolledBackWhenTheConnectionComesBack) {
  const auto kept = KeptConnection::open(store_).value();
  make_probe();
  {
    auto lent = open_store_connection(store_).value();
    // Begun by plain SQL, with no Transaction object to undo it. Only the return of the connection
    // can roll it back.
    ASSERT_TRUE(lent.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(lent.execute("INSERT INTO client_metadata VALUES ('k', 'left open')"));
  }
  EXPECT_EQ(query(db_path(), "SELECT count(*) FROM client_metadata WHERE key = 'k'"),
            (Rows{{"0"}}));
  // Back and idle, so lent again; the write lock is free for other connections.
  EXPECT_TRUE(sees_probe());
  EXPECT_TRUE(set_client_metadata(store_, "k", "v"));
  execute(db_path(), "INSERT INTO client_metadata VALUES ('other', 'writer')");
}

TEST_F(StoreKeptConnection, OnceItsFileWasDeletedOperationsOpenThePathAgain) {
  const auto kept = KeptConnection::open(store_).value();
  ASSERT_TRUE(set_client_metadata(store_, "k", "v"));
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(db_path().string() + suffix);
  }
  // On POSIX systems an open connection can go on using a deleted file, and would still find "v"
  // there. The missing table shows that the path was opened afresh.
  const auto value = get_client_metadata(store_, "k");
  EXPECT_NE(error_text(value).find("no such table: client_metadata"), std::string::npos)
      << error_text(value);
}

TEST(StoreDecodeContext, PutsThePhraseInFrontOfADecodingFailureOnly) {
  const auto refused =
      context_decode_error(wire::read<std::uint32_t>("\"x\""), "decode stored value");
  ASSERT_FALSE(refused.has_value());
  // The phrase is added as context and the decoder's own message stays as the cause. A value that
  // decodes, such as 7, passes through unchanged.
  EXPECT_EQ(refused.error().contexts(), std::vector<std::string>{"decode stored value"});
  EXPECT_NE(refused.error().cause().find("expected uint32"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(context_decode_error(wire::read<std::uint32_t>("7"), "decode stored value").value(),
            7u);
}

// --- the SQLite layer ------------------------------------------------------------------------

class StoreSqliteLayer : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    // The value column has no declared type, so SQLite converts nothing and keeps each value in
    // the class it was bound with. The typeof check on empty values relies on that.
    execute(db_path(), "CREATE TABLE kinds (id INTEGER PRIMARY KEY, value)");
  }
  sqlite::Connection connect() { return open_store_connection(store_).value(); }

  // The value of `literal` read back with `read`.
  template <class Read>
  auto read_back(const std::string& literal, Read read) {
    auto connection = connect();
    // The text is pasted in after SELECT, so it can name several columns or end in a FROM clause.
    // What the reader returns must not point into the row, because statement and connection end
    // with this function.
    auto statement = connection.prepare("SELECT " + literal);
    EXPECT_TRUE(statement->step().value());
    return read(*statement);
  }

  LocalStore store_;
};

// SQLite's own column functions convert without complaint: 42 would read as the text "42", and
// NULL as the integer 0. The readers look at the storage class first and make a mismatch an error.
// The optional forms accept NULL besides their own class, and a wrong class is still refused.
TEST_F(StoreSqliteLayer, ReadersAcceptOnlyTheirOwnStorageClass) {
  EXPECT_EQ(read_back("'text'", [](auto& s) { return s.text(0); }).value(), "text");
  EXPECT_EQ(error_text(read_back("42", [](auto& s) { return s.text(0); })),
            "invalid column type integer at index 0, expected text");
  EXPECT_EQ(error_text(read_back("NULL", [](auto& s) { return s.text(0); })),
            "invalid column type null at index 0, expected text");
  EXPECT_EQ(read_back("NULL", [](auto& s) { return s.optional_text(0); }).value(), std::nullopt);
  EXPECT_EQ(read_back("'x'", [](auto& s) { return s.optional_text(0); }).value(), "x");
  EXPECT_EQ(error_text(read_back("1.5", [](auto& s) { return s.optional_text(0); })),
            "invalid column type real at index 0, expected text");
  EXPECT_EQ(read_back("x'0001ff'", [](auto& s) { return s.blob(0); }).value(),
            (Bytes{0x00, 0x01, 0xff}));
  EXPECT_EQ(error_text(read_back("'0001ff'", [](auto& s) { return s.blob(0); })),
            "invalid column type text at index 0, expected blob");
  // The lowest 64-bit integer has to come back exactly, which a detour through a double or a
  // narrower type could spoil for values near it.
  EXPECT_EQ(read_back("-9223372036854775808", [](auto& s) { return s.integer(0); }).value(),
            INT64_MIN);
  EXPECT_EQ(error_text(read_back("'7'", [](auto& s) { return s.integer(0); })),
            "invalid column type text at index 0, expected integer");
  EXPECT_EQ(read_back("NULL", [](auto& s) { return s.optional_integer(0); }).value(),
            std::nullopt);
  EXPECT_EQ(read_back("7", [](auto& s) { return s.optional_integer(0); }).value(), 7);
  EXPECT_EQ(error_text(read_back("'7'", [](auto& s) { return s.optional_integer(0); })),
            "invalid column type text at index 0, expected integer");
  EXPECT_EQ(error_text(read_back("1, 2, 'two'", [](auto& s) { return s.integer(2); })),
            "invalid column type text at index 2, expected integer");
}

TEST_F(StoreSqliteLayer, UuidColumnsAcceptEveryStandardForm) {
  const Uuid id = Uuid::parse("0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e").value();
  for (const char* text :
       {"'0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e'", "'0189A3F2-7C4E-4B1A-9D2E-5F6A7B8C9D0E'",
        "'0189a3f27c4e4b1a9d2e5f6a7b8c9d0e'", "'{0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e}'",
        "'urn:uuid:0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e'"}) {
    EXPECT_EQ(read_back(text, [](auto& s) { return s.uuid(0); }).value(), id) << text;
  }
  // The valid integer in column 0 is there so that the message must give the index of the column
  // asked for, 1.
  EXPECT_NE(error_text(read_back("1, 'not-a-uuid'", [](auto& s) { return s.uuid(1); }))
                .find("invalid UUID text at column index 1"),
            std::string::npos);
}

TEST_F(StoreSqliteLayer, EmptyTextsAndBlobsAreBoundAsValuesNotNull) {
  auto connection = connect();
  auto insert = connection.prepare("INSERT INTO kinds(id, value) VALUES (?1, ?2)").value();
  // An empty view made this way has a null data pointer, and SQLite binds a null pointer as NULL.
  // The binding has to treat length zero as an empty value, for texts here and for blobs below.
  ASSERT_TRUE(insert.bind_all(std::int64_t{1}, std::string_view()).has_value());
  ASSERT_TRUE(insert.run().has_value());
  insert = connection.prepare("INSERT INTO kinds(id, value) VALUES (?1, ?2)").value();
  ASSERT_TRUE(insert.bind_all(std::int64_t{2}, std::span<const std::uint8_t>()).has_value());
  ASSERT_TRUE(insert.run().has_value());
  EXPECT_EQ(query(db_path(), "SELECT id, typeof(value), length(value) FROM kinds ORDER BY id"),
            (Rows{{"1", "text", "0"}, {"2", "blob", "0"}}));
  // For a blob of length zero SQLite hands out a null pointer, so the reader must go by the
  // column's type and return empty bytes.
  EXPECT_EQ(read_back("value FROM kinds WHERE id = 2", [](auto& s) { return s.blob(0); }).value(),
            Bytes{});
}

// A statement compiled once is taken again from its start, without the parameters it had.
TEST_F(StoreSqliteLayer, AStatementPreparedAgainStartsAfresh) {
  // The first row shows the parameter and the second is fixed at 7, so one result tells both
  // whether a binding was left over and at which row the statement stands.
  constexpr std::string_view kTwoRows = "SELECT ?1 UNION ALL SELECT 7";
  auto connection = connect();
  {
    auto first = connection.prepare(kTwoRows).value();
    ASSERT_TRUE(first.bind(1, std::int64_t{5}).has_value());
    ASSERT_TRUE(first.step().value());  // left on its first row
  }
  auto again = connection.prepare(kTwoRows).value();
  ASSERT_TRUE(again.step().value());
  // A parameter that was not bound reads as NULL. A 5 here would mean the old binding had
  // survived, and a 7 that the statement had gone on from where it was left.
  EXPECT_EQ(again.optional_integer(0).value(), std::nullopt);
  // The same text while that one is still in use is a statement of its own.
  auto other = connection.prepare(kTwoRows).value();
  ASSERT_TRUE(other.bind(1, std::int64_t{3}).has_value());
  ASSERT_TRUE(other.step().value());
  EXPECT_EQ(other.integer(0).value(), 3);
  // The earlier statement is still on its first row, undisturbed by the steps of the other one, so
  // its next row is the 7.
  ASSERT_TRUE(again.step().value());
  EXPECT_EQ(again.integer(0).value(), 7);
  // A text that fails to compile leaves nothing behind for the next one.
  EXPECT_FALSE(connection.prepare("SELECT * FROM missing").has_value());
  // The table is created by way of the path, outside this connection, and the same text must then
  // compile.
  execute(db_path(), "CREATE TABLE missing (x); INSERT INTO missing VALUES (1)");
  auto now_there = connection.prepare("SELECT * FROM missing").value();
  ASSERT_TRUE(now_there.step().value());
  EXPECT_EQ(now_there.integer(0).value(), 1);
}

TEST_F(StoreSqliteLayer, FailedStepsCarrySqlitesMessage) {
  auto connection = connect();
  EXPECT_NE(error_text(connection.prepare("SELECT * FROM missing")).find("no such table: missing"),
            std::string::npos);
  auto insert = connection.prepare("INSERT INTO kinds(id, value) VALUES (1, 'a')").value();
  ASSERT_TRUE(insert.run().has_value());
  // The duplicate id compiles without trouble and fails only when run, whereas a missing table
  // already fails at prepare. Both errors must carry SQLite's text.
  auto again = connection.prepare("INSERT INTO kinds(id, value) VALUES (1, 'b')").value();
  EXPECT_NE(error_text(again.run()).find("UNIQUE constraint failed: kinds.id"), std::string::npos);
}

TEST_F(StoreSqliteLayer, TransactionCommitsOrLeavesNothing) {
  auto connection = connect();
  const auto committed =
      sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
        // The body returns at its first failure, and the returned status decides between commit
        // and rollback.
        if (auto done = connection.execute("INSERT INTO kinds VALUES (1, 'a')"); !done) return done;
        return connection.execute("INSERT INTO kinds VALUES (2, 'b')");
      });
  ASSERT_TRUE(committed.has_value()) << error_text(committed);
  EXPECT_FALSE(connection.in_transaction());

  const auto failed =
      sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
        // Row 3 goes in before the duplicate id 1 fails. SQLite undoes only the failing statement
        // by itself, so without a rollback of the whole transaction row 3 would remain.
        if (auto done = connection.execute("INSERT INTO kinds VALUES (3, 'c')"); !done) return done;
        return connection.execute("INSERT INTO kinds VALUES (1, 'duplicate')");
      });
  EXPECT_NE(error_text(failed).find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(query(db_path(), "SELECT id, value FROM kinds ORDER BY id"),
            (Rows{{"1", "a"}, {"2", "b"}}));

  // A transaction that is neither committed nor failed is rolled back when it goes.
  {
    // The object goes at the end of the block without a commit, so the delete is undone and the
    // count is 2 again.
    auto open = sqlite::Transaction::begin(connection, sqlite::TransactionKind::deferred).value();
    ASSERT_TRUE(connection.execute("DELETE FROM kinds").has_value());
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(query(db_path(), "SELECT count(*) FROM kinds"), (Rows{{"2"}}));
}

TEST_F(StoreSqliteLayer, SecondImmediateWriterWaitsForTheFirst) {
  auto first = connect();
  // The lock is taken before the thread starts, so the second writer is sure to find it held.
  auto first_transaction =
      sqlite::Transaction::begin(first, sqlite::TransactionKind::immediate).value();
  ASSERT_TRUE(first.execute("INSERT INTO kinds VALUES (1, 'first')").has_value());

  std::atomic<bool> second_done = false;
  std::thread second([&] {
    auto connection = connect();
    const auto done =
        sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
          return connection.execute("UPDATE kinds SET value = 'second' WHERE id = 1");
        });
    EXPECT_TRUE(done.has_value()) << error_text(done);
    second_done = true;
  });
  // Gives the thread time to reach its BEGIN; the wait is well within the busy time-out of 5
  // seconds.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_done.load());  // still waiting at its BEGIN IMMEDIATE
  ASSERT_TRUE(first_transaction.commit().has_value());
  second.join();
  // The update can only change a row it finds. The value "second" therefore shows that it ran
  // after the first writer's row was committed.
  EXPECT_EQ(query(db_path(), "SELECT value FROM kinds"), (Rows{{"second"}}));
}

TEST_F(StoreSqliteLayer, WriterThatWaitsPastTheBusyTimeOutFailsAndChangesNothing) {
  auto first = connect();
  auto first_transaction =
      sqlite::Transaction::begin(first, sqlite::TransactionKind::immediate).value();
  auto second = connect();
  second.set_busy_timeout(100ms);  // the store's 5 seconds, shortened for the test
  const auto started = std::chrono::steady_clock::now();
  const auto refused = sqlite::Transaction::begin(second, sqlite::TransactionKind::immediate);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_NE(error_text(refused).find("database is locked"), std::string::npos)
      << error_text(refused);
  // A BEGIN that was refused leaves no transaction behind, so the connection could try again.
  EXPECT_FALSE(second.in_transaction());
}

// Writers that begin again as soon as they commit keep the write lock almost always taken; a
// writer arriving among them still gets its turn well inside its busy time-out. (Commits skip
// the disk flush here: what is tested is who gets the lock, not how fast the disk is.)
TEST_F(StoreSqliteLayer, AWriterIsNotPassedOverByWritersThatKeepWriting) {
  // The synchronous setting belongs to a connection and not to the file, so each connection used
  // here has to be given it.
  const auto unflushed = [&] {
    auto connection = connect();
    EXPECT_TRUE(connection.execute("PRAGMA synchronous = OFF"));
    return connection;
  };
  std::atomic<bool> stop = false;
  std::vector<std::thread> busy_writers;
  for (int w = 0; w < 3; ++w) {
    // Each thread owns its connection, opened on the main thread and moved into the closure. The
    // writer's number is copied, because the loop variable changes while the threads run.
    busy_writers.emplace_back([&, w, connection = unflushed()]() mutable {
      while (!stop) {
        const auto done =
            sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
              // The sleep is inside the transaction, so each writer holds the lock for at least 2
              // ms and hardly leaves a gap between its turns.
              std::this_thread::sleep_for(2ms);
              // Each writer replaces the row of its own number, 0 to 2, so repeated rounds meet no
              // duplicate key and leave row 9 to the late writer.
              return connection.execute(
                  fmt::format("INSERT OR REPLACE INTO kinds VALUES ({}, 'busy')", w).c_str());
            });
        EXPECT_TRUE(done.has_value()) << error_text(done);
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  for (int round = 0; round < 3; ++round) {
    auto late = unflushed();
    late.set_busy_timeout(1s);
    const auto done =
        sqlite::in_transaction(late, sqlite::TransactionKind::immediate, [&]() -> Status {
          return late.execute("INSERT OR REPLACE INTO kinds VALUES (9, 'late')");
        });
    // An ASSERT here would return with the threads still running, and destroying a thread that was
    // not joined ends the process. With EXPECT the stop and the joins below are reached.
    EXPECT_TRUE(done.has_value()) << "round " << round << ": " << error_text(done);
  }
  stop = true;
  for (std::thread& writer : busy_writers) writer.join();
  EXPECT_EQ(query(db_path(), "SELECT value FROM kinds WHERE id = 9"), (Rows{{"late"}}));
}

// Waiters take the lock in the order they came; one that gives up leaves the line without
// holding up those behind it.
TEST_F(StoreSqliteLayer, WaitingWritersAreServedInTheOrderTheyCame) {
  auto first = connect();
  auto first_transaction =
      sqlite::Transaction::begin(first, sqlite::TransactionKind::immediate).value();
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto writer = [&](std::string name, std::chrono::milliseconds patience) {
    // Opened here, so that the thread goes straight to its turn.
    auto connection = connect();
    connection.set_busy_timeout(patience);
    // The name is copied because the parameter is gone once this lambda returns. The order list
    // and its mutex are taken by reference and outlive the threads, which are joined before the
    // test ends.
    return std::thread([&, name, connection = std::move(connection)]() mutable {
      auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionKind::immediate);
      // The name is added while the transaction is still open, so a later waiter cannot get in
      // before it. Locals are destroyed in reverse order: the mutex is released first, then the
      // transaction rolls back and lets the next writer in.
      const std::lock_guard lock(order_mutex);
      order.push_back(transaction ? name : name + " gave up");
    });
  };
  std::vector<std::thread> waiters;
  // With the sleeps below, this writer starts at about 0 ms and gives up at about 100. The others
  // line up at about 50, 100 and 150 ms, and the lock is released at about 300, so it leaves from
  // the head of a line that others have joined.
  waiters.push_back(writer("impatient", 100ms));
  std::this_thread::sleep_for(50ms);
  for (const char* name : {"second", "third", "fourth"}) {
    waiters.push_back(writer(name, 5s));
    // The pause lets each thread take its place before the next one starts; otherwise the order of
    // arrival would be left to the scheduler.
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(first_transaction.commit().has_value());
  for (std::thread& waiter : waiters) waiter.join();
  // The one that gave up comes first because it is noted before the lock is released. The rest
  // follow in the order they were started.
  EXPECT_EQ(order, (std::vector<std::string>{"impatient gave up", "second", "third", "fourth"}));
}

}  // namespace
}  // namespace zb::store::testing
