#pragma once

// Shared helpers of the store tests: a temporary folder per test, direct SQL on the database
// file, and error texts.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zb/store/local_store.hpp"

namespace zb::store::testing {

template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<succeeded>") : result.error().to_string();
}

// Rows of a query straight through SQLite, every value as SQLite's text form ("NULL" for
// NULL), so that the checks do not rest on the store's own readers.
inline std::vector<std::vector<std::string>> query(const std::filesystem::path& path,
                                                   const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  ::sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // A store in use by another thread may hold its write lock for a moment.
  sqlite3_busy_timeout(db, 5000);
  ::sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> values;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = sqlite3_column_text(statement, column);
      values.push_back(text == nullptr ? "NULL"
                                       : std::string(reinterpret_cast<const char*>(text),
                                                     sqlite3_column_bytes(statement, column)));
    }
    rows.push_back(std::move(values));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs SQL that returns nothing on the file.
inline void execute(const std::filesystem::path& path, const std::string& sql) {
  ::sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(result, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
}

using Rows = std::vector<std::vector<std::string>>;

// A fresh folder for each test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zb-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // Tests may leave folders read-only; they are made writable again so that they can go.
  void TearDown() override {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(folder_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder_, ignored);
  }

  std::filesystem::path db_path() const { return folder_ / "Zembrik" / "client.sqlite3"; }

  LocalStore open_store(const Clock& clock = SystemClock::instance()) {
    auto store = open_local_store(db_path(), clock);
    EXPECT_TRUE(store.has_value()) << store.error().to_string();
    return store.value_or(LocalStore{db_path()});
  }

  std::filesystem::path folder_;
};

}  // namespace zb::store::testing
