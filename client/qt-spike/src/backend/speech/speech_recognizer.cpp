/*
 * Runs the recognizer as a child process on one voice note and returns its words on a single line.
 * run_speech_recognizer writes the note into a fresh private job folder, start_child spawns the
 * program with both output streams on pipes, and drain_and_wait empties the pipes until the child
 * ends or the time is up. The transcript is then read from a file the child wrote, while its error
 * stream serves as the failure text when that file cannot be used. Descriptors and the job folder
 * are released by destructors on every return.
 */
#include "backend/speech/speech_recognizer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "backend/runtime/data_folder.hpp"
#include "zb/base/random.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/base/uuid.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace zb::backend {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// What is kept of each output stream; the rest is read and dropped so the child never blocks.
constexpr std::size_t kMaxKeptOutput = 64 * 1024;
// A transcript longer than this is not read: hours of speech stay far below it.
constexpr std::uintmax_t kMaxTranscriptBytes = 16 * 1024 * 1024;

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so the number is closed once;
// reset may be called again without effect.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Removes the job folder and everything in it when the run ends, on every path.
struct JobFolder {
  fs::path path;
  ~JobFolder() {
    std::error_code ignored;
    // An empty path means there is no folder of this run to remove.
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

bool write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.fd < 0) return false;
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, so the loop cannot spin.
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a late write error, which the destructor would drop;
  // the exchange keeps the destructor from closing the number again.
  return ::close(std::exchange(file.fd, -1)) == 0;
}

// The inherited environment with LD_LIBRARY_PATH led by `libraries`.
std::vector<std::string> child_environment(const fs::path& libraries) {
  // With "/data/asr" as `libraries` and "/opt/lib" inherited, the child gets
  // "LD_LIBRARY_PATH=/data/asr:/opt/lib", so the libraries unpacked beside the program are found
  // first.
  std::vector<std::string> entries;
  std::string library_path = "LD_LIBRARY_PATH=" + libraries.string();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LD_LIBRARY_PATH=")) {
      const std::string_view earlier = text.substr(std::strlen("LD_LIBRARY_PATH="));
      // An empty value is not appended: the loader reads an empty element as the current
      // directory.
      if (!earlier.empty()) library_path += ":" + std::string(earlier);
      // The old entry is left out, so the variable appears once in the child's environment.
      continue;
    }
    entries.emplace_back(text);
  }
  entries.push_back(std::move(library_path));
  return entries;
}

// The pointers borrow from `texts`, which must stay alive and unchanged while they are used; the
// closing null ends the list for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Child {
  pid_t pid = -1;
  Descriptor output;
  Descriptor errors;
};

// Only the read ends leave this function. The parent's write ends close on return, and without
// that the pipes would never report their end, even after the child is gone.
std::optional<Child> start_child(const fs::path& program, std::vector<std::string> arguments,
                                 std::vector<std::string> environment) {
  int output[2], errors[2];
  // Close-on-exec keeps the pipe ends out of the child and of processes started by other threads;
  // the copies made by dup2 on 1 and 2 do not carry the flag and stay open.
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  Descriptor output_read(output[0]), output_write(output[1]);
  if (::pipe2(errors, O_CLOEXEC) != 0) return std::nullopt;
  Descriptor errors_read(errors[0]), errors_write(errors[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  // Input comes from /dev/null, so a child that reads it sees the end at once instead of sharing
  // this process's input.
  const bool prepared =
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, output_write.fd, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, errors_write.fd, STDERR_FILENO) == 0;
  auto argv = pointers_to(arguments);
  auto envp = pointers_to(environment);
  pid_t pid = -1;
  const bool started = prepared && ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                                 argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return std::nullopt;
  return Child{pid, std::move(output_read), std::move(errors_read)};
}

// Reads both streams until they close and the child has ended, or kills it at `deadline`.
// The child's wait status, or nothing when it had to be killed.
std::optional<int> drain_and_wait(Child& child, std::string& errors,
                                  std::chrono::steady_clock::time_point deadline) {
  // Without pidfds the loop looks for the child's end at short intervals instead.
  const Descriptor exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  std::string output;
  std::array<char, 4096> buffer;
  int status = 0;
  bool exited = false;
  // The wait after the kill collects the child, so it does not stay behind as a zombie.
  const auto kill_child = [&]() -> std::optional<int> {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    return std::nullopt;
  };
  for (;;) {
    // Once the status is collected the process number may be given to another process, so `exited`
    // stops further waits on it.
    if (!exited && ::waitpid(child.pid, &status, WNOHANG) == child.pid) exited = true;
    // The end of the child alone is not enough: the pipes may still hold text it wrote just
    // before.
    if (exited && child.output.fd < 0 && child.errors.fd < 0) return status;
    // Rounds down to whole milliseconds, so less than one millisecond left counts as time up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A child that ended while something it started holds the streams open has its result.
      return exited ? std::optional<int>(status) : kill_child();
    }
    // poll ignores negative descriptors, which takes closed streams out of the set. The exit watch
    // goes too once the child is collected, since it would stay readable and make each poll return
    // at once.
    std::array<pollfd, 3> watched{{{child.output.fd, POLLIN, 0},
                                   {child.errors.fd, POLLIN, 0},
                                   {exited ? -1 : exit_watch.fd, POLLIN, 0}}};
    // With 250 ms left the wait is 250 ms when there is an exit watch and 20 ms without one; with
    // 5 ms left it is 5 ms either way.
    const auto wait = std::min<std::int64_t>(left.count(), exit_watch.fd >= 0 ? 1000 : 20);
    if (::poll(watched.data(), watched.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
      return kill_child();
    }
    // The exit watch needs no handling here, as the waitpid at the top of the loop picks up the
    // end. Each ready stream gets one read per round, which does not block after poll has reported
    // it.
    for (int stream = 0; stream < 2; ++stream) {
      if (watched[stream].revents == 0) continue;
      Descriptor& source = stream == 0 ? child.output : child.errors;
      std::string& kept = stream == 0 ? output : errors;
      const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
      if (n > 0) {
        // The inner min keeps the unsigned subtraction from wrapping. With 65,000 bytes kept and
        // 4,096 read, 536 are still added and the rest is dropped.
        const std::size_t room = kMaxKeptOutput - std::min(kMaxKeptOutput, kept.size());
        kept.append(buffer.data(), std::min(static_cast<std::size_t>(n), room));
      } else if (n == 0 || errno != EINTR) {
        // The end of the stream or a read error finishes it; an interrupted read is tried again in
        // the next round.
        source.reset();
      }
    }
  }
}

// The text file, when it is at most kMaxTranscriptBytes of valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  // The size is checked first, so an oversized file is never loaded.
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxTranscriptBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// A relative XDG_RUNTIME_DIR is ignored. Next comes the system's temporary folder, and "/tmp" when
// that cannot be determined.
fs::path job_folder_parent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return runtime;
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : temporary;
}

// Runs of Unicode whitespace, line breaks included, become one space and the ends are trimmed: "
// one\n\n two " gives "one two".
std::string join_words(std::string_view text) {
  std::string joined;
  std::string word;
  std::size_t at = 0;
  // The space goes in front of a word and only when another precedes it, so none is left at either
  // end.
  const auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  while (at < text.size()) {
    const std::size_t start = at;
    const auto c = decode_code_point(text, at);
    if (!c) {
      // A byte that does not decode is kept as part of the word, and reading resumes at the byte
      // after it.
      word += text[start];
      at = start + 1;
    } else if (is_unicode_whitespace(*c)) {
      flush();
    } else {
      word.append(text.substr(start, at - start));
    }
  }
  flush();
  return joined;
}

std::expected<std::string, std::string> run_speech_recognizer(const RecognizerRun& run) {
  // Declared before the child, so the folder is removed last, after the child's pipes are closed.
  JobFolder job{job_folder_parent() /
                (std::string(kJobFolderPrefix) + Uuid::random(SystemRandom::instance()).to_string())};
  if (!create_private_folder(job.path)) {
    // The folder was refused and may belong to someone else, so the path is cleared to keep the
    // destructor from deleting it.
    job.path.clear();
    return Failure(kJobFolderNotCreated);
  }
  const fs::path voice = job.path / "voice.wav";
  if (!write_private_file(voice, run.voice_wav)) return Failure(kVoiceNotWritten);

  const fs::path transcript = job.path / "transcript";
  // Each element is one argument and no shell is involved, so spaces in paths need no quoting. Any
  // language other than "en" runs as "ru".
  std::vector<std::string> arguments = {
      run.program.string(), "-m", run.model.string(), "-f", voice.string(),
      "-l", run.language == "en" ? "en" : "ru", "-t", std::string(kRecognizerThreads),
      "-nt", "-np", "-otxt", "-of", transcript.string()};
  // What the child writes beside the note lies in the job folder, which only the user enters.
  auto child = start_child(run.program, std::move(arguments),
                           child_environment(run.program.parent_path()));
  if (!child) return Failure(kRecognizerNotStarted);

  std::string errors;
  // The time allowed starts here, after the note is written and the child started.
  const auto status =
      drain_and_wait(*child, errors, std::chrono::steady_clock::now() + run.timeout);
  if (!status) return Failure(kRecognizerFailed);

  // The recognizer adds ".txt" itself to the name given with "-of", so the file to read is
  // "transcript.txt".
  fs::path text_file = transcript;
  text_file += ".txt";
  const auto text = read_utf8_file(text_file);
  // Comes before the exit status is looked at, so that a child that failed without a usable
  // transcript is reported in its own words.
  if (!text) return Failure(std::string(trim_unicode_whitespace(decode_utf8_lossy(errors))));
  std::string words = join_words(*text);
  // A transcript beside a non-zero exit or a death by signal may be incomplete and is not
  // returned.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Failure(kRecognizerFailed);
  // A successful run whose transcript holds only whitespace is reported as no speech rather than
  // as an empty result.
  if (words.empty()) return Failure(kNoSpeech);
  return words;
}

}  // namespace zb::backend
