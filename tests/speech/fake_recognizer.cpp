// A stand-in for the speech recognizer, told by its environment what to do: it records its
// arguments, LD_LIBRARY_PATH, the mode of the folder that holds its input and the input's
// size into FAKE_ASR_RECORD, writes FAKE_ASR_TEXT (when set) to the "-of" path plus ".txt",
// FAKE_ASR_STDERR to standard error and FAKE_ASR_NOISE bytes to both streams, sleeps for
// ever when FAKE_ASR_HANG is set, and exits with FAKE_ASR_EXIT (0 by default).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

const char* variable(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  std::string voice, output;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-f") voice = argv[i + 1];
    if (std::string_view(argv[i]) == "-of") output = argv[i + 1];
  }
  if (const char* record = variable("FAKE_ASR_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    const char* libraries = variable("LD_LIBRARY_PATH");
    out << "LD_LIBRARY_PATH " << (libraries ? libraries : "(unset)") << "\n";
    struct stat folder {};
    if (!voice.empty() && ::stat(std::filesystem::path(voice).parent_path().c_str(), &folder) == 0) {
      out << "folder-mode " << std::oct << (folder.st_mode & 07777) << std::dec << "\n";
      out << "folder " << std::filesystem::path(voice).parent_path().string() << "\n";
    }
    std::error_code error;
    out << "voice-bytes " << std::filesystem::file_size(voice, error) << "\n";
    int stdin_byte = std::fgetc(stdin);
    out << "stdin " << (stdin_byte == EOF ? "empty" : "data") << "\n";
  }
  if (const char* noise = variable("FAKE_ASR_NOISE")) {
    const std::string bytes(std::strtoul(noise, nullptr, 10), 'n');
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stdout);
  }
  if (const char* text = variable("FAKE_ASR_TEXT"); text && !output.empty()) {
    std::ofstream(output + ".txt") << text;
  }
  if (const char* errors = variable("FAKE_ASR_STDERR")) std::fputs(errors, stderr);
  std::fflush(stderr);
  if (variable("FAKE_ASR_HANG") != nullptr) {
    for (;;) ::pause();
  }
  const char* code = variable("FAKE_ASR_EXIT");
  return code ? std::atoi(code) : 0;
}
