// One recognizer run against the fake recognizer: the exact argument vector and environment,
// how its text, exit code and standard error are judged, the time-out, and the job folder,
// private while the child runs and gone after every run.

#include "backend/speech/speech_recognizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "speech/speech_test_support.hpp"

namespace zb::backend::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Runs the recognizer with a private XDG_RUNTIME_DIR, so that job folders appear where the test
// can count them. Members are built in the order of declaration: the folder must come before the
// variable that names it, and on the way out the variable is restored before the folder goes.
class SpeechRecognizerTest : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> recognize(std::string_view language,
                                                    std::chrono::milliseconds timeout =
                                                        std::chrono::seconds(20)) {
    return run_speech_recognizer(
        {fake_recognizer_path(), model_, voice_, language, timeout});
  }

  // Lists whatever lies in the runtime folder, not just names with the job prefix, so a leftover
  // of another kind would be noticed too.
  std::vector<std::filesystem::path> job_folders() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_.path())) {
      folders.push_back(entry.path());
    }
    return folders;
  }

  test::TempDir runtime_;
  test::ScopedEnv runtime_variable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  // The record is kept outside the runtime folder; inside it, it would count as a job folder left
  // behind.
  test::TempDir records_;
  std::filesystem::path record_ = records_.path() / "record.txt";
  // No test creates this file. Only its path is passed on and compared.
  std::filesystem::path model_ = records_.path() / "ggml-tiny.bin";
  std::vector<std::uint8_t> voice_ = std::vector<std::uint8_t>(44, 0x52);
};

TEST_F(SpeechRecognizerTest, StartsTheProgramWithTheExactArgumentVector) {
  const FakeRecognizerScript script({{"FAKE_ASR_RECORD", record_.string()},
                                     {"FAKE_ASR_TEXT", "hello"}});
  // An earlier value must survive: the program's own folder goes in front, then a colon, then
  // "/opt/earlier". This way the libraries beside the program are found first.
  const test::ScopedEnv libraries("LD_LIBRARY_PATH", "/opt/earlier");
  ASSERT_EQ(recognize("en"), "hello");

  const auto lines = recorded_lines(record_);
  // An ASSERT, because the lines below index into the vector and would read past its end if the
  // record were short.
  ASSERT_EQ(lines.size(), 18u);
  const std::string folder = lines[15].second;
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), runtime_.path());
  EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("zembrik-asr-"));
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 16),
              ElementsAre(Pair("arg", "-m"), Pair("arg", model_.string()), Pair("arg", "-f"),
                          Pair("arg", folder + "/voice.wav"), Pair("arg", "-l"), Pair("arg", "en"),
                          Pair("arg", "-t"), Pair("arg", "6"), Pair("arg", "-nt"),
                          Pair("arg", "-np"), Pair("arg", "-otxt"), Pair("arg", "-of"),
                          Pair("arg", folder + "/transcript"),
                          Pair("LD_LIBRARY_PATH",
                               fake_recognizer_path().parent_path().string() + ":/opt/earlier"),
                          Pair("folder-mode", "700"), Pair("folder", folder)));
  EXPECT_THAT(std::vector(lines.begin() + 16, lines.end()),
              ElementsAre(Pair("voice-bytes", "44"), Pair("stdin", "empty")));
  EXPECT_TRUE(job_folders().empty());
}

// The comparison is exact. Upper-case "EN", an empty string and "de" all turn into "ru", so no
// unsupported value ever reaches the command line.
TEST_F(SpeechRecognizerTest, OnlyExactlyEnglishGivesEnglish) {
  for (const char* language : {"en", "ru", "EN", "", "de"}) {
    SCOPED_TRACE(language);
    const FakeRecognizerScript script({{"FAKE_ASR_RECORD", record_.string()},
                                       {"FAKE_ASR_TEXT", "x"}});
    ASSERT_TRUE(recognize(language));
    EXPECT_EQ(recorded_lines(record_).at(5).second,
              std::string_view(language) == "en" ? "en" : "ru");
  }
}

TEST_F(SpeechRecognizerTest, JudgesTheTextTheExitCodeAndStandardError) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> script;
    std::expected<std::string, std::string> expected;
  };
  // The order of judgement shows here: a non-zero exit code wins over a written text; a text of
  // nothing but white space means no speech; a missing or non-UTF-8 text gives the trimmed
  // standard error, which may be empty. The last case writes 1048576 bytes of noise, far more than
  // a Linux pipe holds by default, so a runner that did not drain the child's output would block
  // it.
  const std::vector<Case> cases = {
      {"words over lines", {{"FAKE_ASR_TEXT", "  hello \n\n  world  "}}, "hello world"},
      {"unicode spaces", {{"FAKE_ASR_TEXT", "привет\u00a0\u2003мир\n"}}, "привет мир"},
      {"exit 1 after writing",
       {{"FAKE_ASR_TEXT", "hello"}, {"FAKE_ASR_EXIT", "1"}},
       std::unexpected(std::string(kRecognizerFailed))},
      {"only white space", {{"FAKE_ASR_TEXT", " \n\t \n"}}, std::unexpected(std::string(kNoSpeech))},
      {"no text file, empty standard error", {}, std::unexpected(std::string())},
      {"no text file, standard error",
       {{"FAKE_ASR_STDERR", "  error: cannot load libwhisper.so \n"}},
       std::unexpected(std::string("error: cannot load libwhisper.so"))},
      {"text not UTF-8", {{"FAKE_ASR_TEXT", "\xff\xfe"}, {"FAKE_ASR_STDERR", "bad"}},
       std::unexpected(std::string("bad"))},
      {"much output on both streams",
       {{"FAKE_ASR_NOISE", "1048576"}, {"FAKE_ASR_TEXT", "done"}},
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeRecognizerScript script(c.script);
    const auto result = recognize("ru");
    // Shortened to 80 characters, so that a failure in the noise case does not flood the test log.
    EXPECT_EQ(result, c.expected) << (result ? *result : result.error()).substr(0, 80);
    EXPECT_TRUE(job_folders().empty());
  }
}

// A time-out gives the same error as a bad exit code. The child gets 300 ms; the 5-second bound
// leaves room for a slow machine and is still far below the 20 seconds that the helper allows by
// default.
TEST_F(SpeechRecognizerTest, KillsAChildThatRunsPastTheTimeOut) {
  const FakeRecognizerScript script({{"FAKE_ASR_RECORD", record_.string()},
                                     {"FAKE_ASR_HANG", "1"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(recognize("ru", std::chrono::milliseconds(300)),
            std::unexpected(std::string(kRecognizerFailed)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(job_folders().empty());
}

// The job folder must go on this path too, although no child ever ran in it.
TEST_F(SpeechRecognizerTest, AProgramThatCannotStartLeavesNothing) {
  EXPECT_EQ(run_speech_recognizer({records_.path() / "missing", model_, voice_, "ru"}),
            std::unexpected(std::string(kRecognizerNotStarted)));
  EXPECT_TRUE(job_folders().empty());
}

// A run of white space counts as one gap, so "\r\n" gives a single space. The line separator
// U+2028 is white space as well, and text made of nothing else joins to an empty string.
TEST(SpeechWords, JoinsWordsWithSingleSpaces) {
  EXPECT_EQ(join_words(""), "");
  EXPECT_EQ(join_words(" \u2028 "), "");
  EXPECT_EQ(join_words("a\tb\r\nc"), "a b c");
}

}  // namespace
}  // namespace zb::backend::testing
