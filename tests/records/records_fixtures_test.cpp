// File-driven cases: every tests/fixtures/records/<Record>/<case>.json is decoded by the wire
// tool's catalogue entry <Record>, and the outcome must equal <case>.expected: the text the
// record's writer gives back (or its dump, for a record the program only reads), or
// "error: " and the failure with its position. Adding a case is adding two files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "catalogue.hpp"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The expectation without the line break an editor leaves at the end.
std::string expectation(const fs::path& path) {
  std::string text = contents(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(RecordFixtures, EveryCaseGivesItsExpectedOutcome) {
  const fs::path root = ZB_RECORD_FIXTURES_DIR;
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int cases = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    const std::string record = folder.path().filename().string();
    const auto* entry = zb::wire_tool::find_entry(record);
    ASSERT_NE(entry, nullptr) << "no catalogue entry for fixture folder " << record;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      if (file.path().extension() != ".json") continue;
      fs::path expected_path = file.path();
      expected_path.replace_extension(".expected");
      SCOPED_TRACE(record + "/" + file.path().filename().string());
      ASSERT_TRUE(fs::exists(expected_path)) << "missing " << expected_path;
      const auto decoded = entry->decode(contents(file.path()));
      const std::string outcome = decoded.ok ? decoded.text : "error: " + decoded.text;
      EXPECT_EQ(outcome, expectation(expected_path));
      ++cases;
    }
  }
  EXPECT_GT(cases, 0) << "no fixture found under " << root;
}

}  // namespace
