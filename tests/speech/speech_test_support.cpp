/*
 * Controls the fake recognizer through environment variables and reads back what it recorded. A
 * script object has to live until the run it steers is over, because its variables go with it.
 */
#include "speech/speech_test_support.hpp"

#include <fstream>
#include <memory>

namespace zb::backend::testing {

std::filesystem::path fake_recognizer_path() { return ZB_FAKE_RECOGNIZER_PATH; }

FakeRecognizerScript::FakeRecognizerScript(
    const std::map<std::string, std::optional<std::string>>& values) {
  // Every known name is handled, so one that is not given is unset and no outside value gets
  // through.
  for (const char* name : {"FAKE_ASR_RECORD", "FAKE_ASR_TEXT", "FAKE_ASR_STDERR", "FAKE_ASR_EXIT",
                           "FAKE_ASR_HANG", "FAKE_ASR_NOISE"}) {
    const auto given = values.find(name);
    variables_.push_back(std::make_unique<test::ScopedEnv>(
        name, given == values.end() ? std::nullopt : given->second));
  }
}

std::vector<std::pair<std::string, std::string>> recorded_lines(const std::filesystem::path& record) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // Only the first space splits: "arg a b" gives "arg" and "a b".
    lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return lines;
}

}  // namespace zb::backend::testing
