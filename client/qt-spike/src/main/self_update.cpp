/*
 * Checks once for a newer package and stages it for the user to install by hand. run_update_check
 * drives everything in sequence: it fetches the manifest, has it approved against the running
 * version and server origin, downloads the package into memory, compares its SHA-256 with the
 * manifest's, and only then touches the disk. Staging goes through a flushed temporary file and a
 * rename, after which other packages are removed and the user is notified. Each step's failure
 * ends the run with an error, except that leftovers which cannot be removed are ignored; having
 * nothing to update to counts as success.
 */
#include "main/self_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "backend/logs/backend_log.hpp"
#include "backend/runtime/data_folder.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/records/session.hpp"
#include "zb/wire/records/update_check.hpp"
#include "zb/wire/wire.hpp"

namespace zb::program {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Error status_error(std::string_view url, unsigned status) {
  return Error(fmt::format("HTTP status {} from GET {}", status, url));
}

// GET without credentials, with the run's one user agent; a status from 400 to 599 fails.
asio::awaitable<Result<net::HttpResponse>> fetch(const net::HttpClient& client,
                                                 const std::string& url, std::uint64_t body_limit) {
  // The client and URL are references held across the suspension below, so a caller must keep both
  // alive until the fetch ends; run_update_check does so by awaiting it in place.
  net::HttpRequest request(net::HttpMethod::get, url);
  request.set_header("user-agent", fmt::format("Zembrik/{}", wire::kRunningVersion));
  auto response = co_await client.send(std::move(request), body_limit);
  if (response && response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(status_error(url, response->status));
  }
  co_return response;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, which cannot equal the 64 hex digits of a SHA-256, so
  // the package is then refused as a mismatch.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Upper-case ASCII letters lie 32 below their lower-case forms: 'A' is 65 and becomes 97, 'a'.
  // This lets a manifest digest written in capitals match the lower-case output of sha256_hex.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

Error system_error_at(std::string_view what, const fs::path& path, int code) {
  return Error(
      fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code));
}

// Writes all of `bytes` to a new or truncated private file, flushed to the disk.
Status write_private_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, so nothing is written through
  // one. The mode 0600 applies only when the file is created; a leftover file is truncated and
  // keeps its mode.
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) return std::unexpected(system_error_at("create", path, errno));
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(descriptor, bytes.data() + at, bytes.size() - at);
    // A signal arrived before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as a full disk. The code is saved
      // before close, which may overwrite errno.
      const int code = n < 0 ? errno : ENOSPC;
      ::close(descriptor);
      return std::unexpected(system_error_at("write", path, code));
    }
    // A write may be short: if 4096 of 10000 bytes go out, the next round starts at 4096 and asks
    // for the remaining 5904.
    at += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the caller renames the file; otherwise a crash could leave
  // the final name on incomplete contents.
  if (::fsync(descriptor) != 0) {
    const int code = errno;
    ::close(descriptor);
    return std::unexpected(system_error_at("flush", path, code));
  }
  if (::close(descriptor) != 0) return std::unexpected(system_error_at("close", path, errno));
  return {};
}

// The temporary file first, then the staged name by rename, so that a file of the staged name
// is always a complete, verified package. An earlier package of the same version goes just
// before the rename.
Status stage_package(const fs::path& folder, std::string_view version, std::string_view bytes,
                     const fs::path& package) {
  // The temporary file sits in the same folder as the package, since rename cannot move a file
  // between file systems.
  const fs::path temporary = folder / temporary_package_name(version);
  if (auto written = write_private_file(temporary, bytes); !written) return written;
  // Having no earlier package is the usual case, so ENOENT is not a failure.
  if (::unlink(package.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error_at("remove", package, errno));
  }
  if (::rename(temporary.c_str(), package.c_str()) != 0) {
    return std::unexpected(system_error_at("rename " + temporary.string() + " to", package, errno));
  }
  return {};
}

// Removes the other packages (extension exactly "deb"); what cannot be listed or removed stays.
void remove_older_packages(const fs::path& folder, const fs::path& kept) {
  std::error_code error;
  // The error-code forms of the constructor and increment do not throw; the loop simply ends at
  // the first listing error.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& path = entry->path();
    // The kept path is built from the same folder value, so comparing the paths as written is
    // enough. Temporary files end in ".tmp" and are not matched.
    if (path != kept && path.extension() == ".deb") {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

// `text` as one word of a shell command: as it is when it holds only safe characters, else in
// single quotes.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

Error package_failure(Error error) {
  const auto failure = net::http_failure(error);
  // Only the body limit gets the dedicated message; other errors pass through unchanged, including
  // HTTP status errors.
  if (failure && failure->kind == net::HttpFailure::body_too_large) {
    return Error(std::string(kPackageTooLarge));
  }
  return error;
}

}  // namespace

std::string staged_package_name(std::string_view version) {
  return fmt::format("Zembrik-{}-linux-x86_64.deb", version);
}

std::string temporary_package_name(std::string_view version) {
  return fmt::format(".Zembrik-{}-linux-x86_64.tmp", version);
}

std::string update_notification_body(std::string_view version, const fs::path& package) {
  return fmt::format(
      "Версия {} загружена. Установка не прервёт текущий звонок и запускается только вручную.\n"
      "Пакет: {} · установка: sudo apt install {}",
      version, package.string(), shell_word(package.string()));
}

// The services are taken by value so that they live in the coroutine's own frame across its
// suspensions.
asio::awaitable<Status> run_update_check(UpdateServices services) {
  auto client =
      net::HttpClient::build({kUpdateConnectTimeout, kUpdateRequestTimeout, kUpdateRedirects});
  if (!client) co_return std::unexpected(std::move(client.error()));

  const std::string manifest_url = services.server_origin + std::string(kUpdateManifestPath);
  auto manifest_response = co_await fetch(**client, manifest_url, kUpdateManifestLimit);
  if (!manifest_response) co_return std::unexpected(std::move(manifest_response.error()));
  auto manifest = wire::in_context(wire::read<wire::WindowsUpdateManifest>(manifest_response->body),
                                   "decode update manifest");
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  // The version, then the installer URL against the origin, then the digest's form.
  auto approved =
      wire::check_update_manifest(*manifest, wire::kRunningVersion, services.server_origin);
  if (!approved) co_return std::unexpected(std::move(approved.error()));
  // An empty approval means there is nothing to install, which is a successful check.
  if (!*approved) co_return Status{};
  // This refers into the local approval, which must stay in place while the download is awaited.
  const wire::ApprovedUpdate& update = **approved;

  auto package_response = co_await fetch(**client, update.installer_url, kUpdatePackageLimit);
  if (!package_response) {
    co_return std::unexpected(package_failure(std::move(package_response.error())));
  }
  const std::string& bytes = package_response->body;
  if (bytes.size() > kUpdatePackageLimit) co_return fail(std::string(kPackageTooLarge));
  if (!equal_ignoring_ascii_case(sha256_hex(bytes), update.sha256)) {
    co_return fail(std::string(kPackageDigestMismatch));
  }

  // Only a verified package reaches the disk.
  if (!services.data_folder) co_return fail(std::string(kNoDataFolder));
  const fs::path folder = *services.data_folder / kUpdateFolderName;
  if (auto created = zb::create_private_folder(folder); !created) co_return created;
  const std::string version = update.version.text();
  const fs::path package = folder / staged_package_name(version);
  if (auto staged = stage_package(folder, version, bytes, package); !staged) co_return staged;
  // This runs only after staging succeeded, so a failure before that leaves packages of other
  // versions in place.
  remove_older_packages(folder, package);

  backend::write_log_line(
      fmt::format("automatic update {} staged; installer launch requires user action", version));
  // The notifier is optional; without one the package is still staged and logged.
  if (services.notifier) {
    services.notifier->show_toast(
        {std::string(kUpdateTitle), update_notification_body(version, package), false});
  }
  co_return Status{};
}

}  // namespace zb::program
