/*
 * Brings the speech model and the recognizer program into the data folder, each by the same path:
 * take the lock, accept what is already there, else download into memory, verify, write beside the
 * target and rename into place. The rename comes last, so the final paths do not show a
 * half-written download. The model is recognized later by its length, the program by a marker file
 * holding the archive's digest. Failures come back as texts for the user.
 */
#include "backend/speech/speech_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <span>

#include "backend/runtime/data_folder.hpp"
#include "backend/speech/runtime_archive.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/http.hpp"

namespace zb::backend {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// Built on first use and shared by both installers, so a model download also holds back a runtime
// installation.
std::mutex& installation_lock() {
  static std::mutex lock;
  return lock;
}

// The failure texts of one download.
struct DownloadTexts {
  std::string_view client;       // the HTTP client cannot be built
  std::string_view transport;    // no response: connection, TLS, time-out, too many redirects
  std::string_view status;       // a final status from 400 to 599
  std::string_view interrupted;  // the body was not read completely
  std::string_view too_large;    // the body is longer than the download may be
};

// The last text also serves for a model that is too short.
constexpr DownloadTexts kModelTexts{
    "Не удалось подготовить загрузку ASR-модели", "Не удалось загрузить локальную ASR-модель",
    "Сервер модели вернул ошибку", "Загрузка ASR-модели прервана",
    "Загруженная ASR-модель имеет неверный размер"};
constexpr DownloadTexts kRuntimeTexts{
    "Не удалось подготовить загрузку ASR-движка", "Не удалось загрузить ASR-движок",
    "Сервер ASR-движка вернул ошибку", "Загрузка ASR-движка прервана",
    "Загрузка ASR-движка прервана"};

constexpr std::string_view kModelFolderNotCreated = "Не удалось создать каталог локальной ASR-модели";
constexpr std::string_view kModelNotSaved = "Не удалось сохранить локальную ASR-модель";
constexpr std::string_view kModelNotRenamed = "Не удалось завершить установку ASR-модели";
constexpr std::string_view kModelCorrupt = "Загруженная ASR-модель повреждена";
constexpr std::string_view kRuntimeFolderNotCreated = "Не удалось создать каталог ASR-движка";

// The whole body of a GET without credentials, redirects followed up to the limit.
boost::asio::awaitable<std::expected<std::string, std::string_view>> download(
    const std::string& url, std::chrono::milliseconds timeout, std::uint64_t body_limit,
    const DownloadTexts& texts) {
  auto client = net::HttpClient::build({std::nullopt, timeout, kSpeechDownloadRedirects});
  if (!client) co_return std::unexpected(texts.client);
  net::HttpRequest request(net::HttpMethod::get, url);
  auto response = co_await (*client)->send(std::move(request), body_limit);
  if (!response) {
    // An error that is not an HTTP failure has no kind to switch on and counts as a transport
    // failure.
    const auto failure = net::http_failure(response.error());
    if (!failure) co_return std::unexpected(texts.transport);
    switch (failure->kind) {
      case net::HttpFailure::body_too_large:
        co_return std::unexpected(texts.too_large);
      case net::HttpFailure::truncated_body:
      case net::HttpFailure::malformed_body:
        co_return std::unexpected(texts.interrupted);
      // A time-out with a status struck after the response had begun, so the body was cut off;
      // without one no response came at all.
      case net::HttpFailure::timeout:
        co_return std::unexpected(failure->status ? texts.interrupted : texts.transport);
      default:
        co_return std::unexpected(texts.transport);
    }
  }
  // Other statuses are let through with their body; the callers judge it by length or digest.
  if (response->status >= 400 && response->status <= 599) co_return std::unexpected(texts.status);
  co_return std::move(response->body);
}

// Gives 64 lowercase digits, the byte 0xA7 becoming "a7", or an empty string when OpenSSL fails.
// The callers compare exactly, so a configured digest in upper case does not match.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

// Writes `bytes` to a new or truncated file with `mode`, flushed to the disk.
bool write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A file left by an interrupted run is emptied and reused, while a symbolic link at the name
  // makes the open fail. `mode` takes effect only when the file is created.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (descriptor < 0) return false;
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = ::write(descriptor, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete content.
  written = written && ::fsync(descriptor) == 0;
  // The close stands first so that it also runs after a failed write.
  return ::close(descriptor) == 0 && written;
}

// Looks at type and length only; the digest of a model already in place is not computed again.
bool model_in_window(const fs::path& model) {
  std::error_code error;
  if (!fs::is_regular_file(model, error)) return false;
  const auto length = fs::file_size(model, error);
  return !error && length >= kMinSpeechModelBytes && length <= kMaxSpeechModelBytes;
}

// Reads at most 128 bytes, enough for a digest of 64 digits; a file that cannot be opened gives an
// empty text.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(128, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The marker is written after the unpacking and moves in with the folder, so a matching one stands
// for a complete installation of that archive.
bool runtime_installed(const fs::path& data_folder, const std::string& digest) {
  std::error_code error;
  return fs::is_regular_file(speech_program_path(data_folder), error) &&
         read_small_file(speech_runtime_marker_path(data_folder)) == digest;
}

// Puts the complete `staging` folder in the place of "asr", the old one removed afterwards.
bool replace_runtime_folder(const fs::path& data_folder, const fs::path& staging) {
  const fs::path runtime = data_folder / "asr";
  const fs::path old = data_folder / ("asr-old-" + Uuid::random(SystemRandom::instance()).to_string());
  std::error_code error;
  // A folder cannot be renamed over one that has content, so the old one has to move away first.
  // symlink_status also finds a link whose target is gone.
  if (fs::exists(fs::symlink_status(runtime, error))) {
    fs::rename(runtime, old, error);
    if (error) return false;
  }
  fs::rename(staging, runtime, error);
  if (error) return false;
  // The new folder is already in place, so a failed removal does not fail the installation.
  fs::remove_all(old, error);
  return true;
}

}  // namespace

fs::path speech_model_path(const fs::path& data_folder) {
  return data_folder / "models" / "ggml-tiny.bin";
}

fs::path speech_program_path(const fs::path& data_folder) {
  return data_folder / "asr" / kRecognizerProgram;
}

fs::path speech_runtime_marker_path(const fs::path& data_folder) {
  return data_folder / "asr" / ".archive-sha256";
}

boost::asio::awaitable<SpeechResult> install_speech_model(fs::path data_folder,
                                                          SpeechSettings settings) {
  // The check comes after the lock: a thread that waited for another's download finds the model
  // and returns without a request. The lock is held across co_await, and a std::mutex must be
  // released by the thread that took it, so this coroutine has to resume on the thread it started
  // on.
  const std::lock_guard hold(installation_lock());
  const fs::path model = speech_model_path(data_folder);
  if (model_in_window(model)) co_return model;
  if (!create_private_folder(model.parent_path())) co_return Failure(kModelFolderNotCreated);

  auto body = co_await download(settings.model_url, kModelDownloadTimeout, kMaxSpeechModelBytes,
                                kModelTexts);
  if (!body) co_return Failure(std::string(body.error()));
  // The download limit already bounds the length from above; the lower bound is checked only here,
  // so 73,400,319 bytes are refused.
  if (body->size() < kMinSpeechModelBytes || body->size() > kMaxSpeechModelBytes) {
    co_return Failure(std::string(kModelTexts.too_large));
  }
  if (settings.model_sha256 && sha256_hex(*body) != *settings.model_sha256) {
    co_return Failure(std::string(kModelCorrupt));
  }
  // Lies in the same folder, so the rename stays within one file system and swaps the model in one
  // step. The fixed name relies on the lock.
  fs::path partial = model;
  partial += ".download";
  if (!write_file(partial, *body, 0600)) co_return Failure(kModelNotSaved);
  std::error_code error;
  fs::rename(partial, model, error);
  if (error) co_return Failure(kModelNotRenamed);
  co_return model;
}

boost::asio::awaitable<SpeechResult> install_speech_runtime(fs::path data_folder,
                                                            SpeechSettings settings) {
  // Comes before the lock, so an unconfigured build answers at once even while a model is
  // downloading.
  if (!settings.runtime_sha256) co_return Failure(std::string(kSpeechNotConfigured));
  const std::lock_guard hold(installation_lock());
  if (runtime_installed(data_folder, *settings.runtime_sha256)) {
    co_return speech_program_path(data_folder);
  }
  if (!create_private_folder(data_folder)) co_return Failure(kRuntimeFolderNotCreated);

  auto archive = co_await download(settings.runtime_url, kRuntimeDownloadTimeout,
                                   kMaxRuntimeArchiveBytes, kRuntimeTexts);
  if (!archive) co_return Failure(std::string(archive.error()));
  // The archive is checked before libzip parses any of it.
  if (sha256_hex(*archive) != *settings.runtime_sha256) co_return Failure(kRuntimeArchiveCorrupt);

  // A sibling of "asr", so that it can be renamed into place; the random part keeps it apart from
  // folders left by earlier runs.
  const fs::path staging =
      data_folder / ("asr-staging-" + Uuid::random(SystemRandom::instance()).to_string());
  if (!create_private_folder(staging)) co_return Failure(kRuntimeFolderNotCreated);
  // A view of the downloaded body, not a copy; `archive` has to outlive the unpacking.
  const auto bytes = std::as_bytes(std::span(*archive));
  auto unpacked = unpack_runtime_archive(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), staging);
  // Stays empty on success. Each failure after the staging folder exists is collected here, so
  // that one place removes the folder.
  std::string_view failure;
  // The marker is written only once the unpacking has succeeded, and the swap follows only once
  // the marker is on the disk.
  if (!unpacked) {
    failure = unpacked.error();
  } else if (!write_file(staging / ".archive-sha256", *settings.runtime_sha256, 0600) ||
             !replace_runtime_folder(data_folder, staging)) {
    failure = kRuntimeFileNotCreated;
  }
  if (!failure.empty()) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    co_return Failure(std::string(failure));
  }
  co_return speech_program_path(data_folder);
}

}  // namespace zb::backend
