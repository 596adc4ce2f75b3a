#pragma once

// What the speech tests share: the fake recognizer, set up as an installed program, and the
// control of what it does.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zb::backend::testing {

// The fake recognizer program built beside the tests.
std::filesystem::path fake_recognizer_path();

// Values of the fake's variables, by name; a variable not named is unset.
using FakeScript = std::map<std::string, std::optional<std::string>>;

// Sets the fake's FAKE_ASR_* variables for one run and clears them afterwards.
class FakeRecognizerScript {
 public:
  explicit FakeRecognizerScript(const std::map<std::string, std::optional<std::string>>& values);

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> variables_;
};

// The lines the fake recorded, each split at its first space: name and value.
std::vector<std::pair<std::string, std::string>> recorded_lines(const std::filesystem::path& record);

}  // namespace zb::backend::testing
