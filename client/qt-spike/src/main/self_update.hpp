#pragma once

// The self-update, run once per start on the update thread: the update manifest of the server
// origin is fetched, and when it announces a newer version its package is downloaded from an
// allowlisted address, verified against the manifest's SHA-256 before anything touches the
// disk, and staged in the data folder's "updates" under a name that carries the version. Its
// only traces are the staged file, one log line and one notification that tells the user how to
// install it: the program never runs what it stages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/sync/new_event_notifications.hpp"

namespace zb::program {

inline constexpr std::string_view kUpdateManifestPath = "/linux-update.json";
inline constexpr std::string_view kUpdateFolderName = "updates";
inline constexpr std::chrono::seconds kUpdateConnectTimeout{10};
inline constexpr std::chrono::seconds kUpdateRequestTimeout{180};
inline constexpr std::uint32_t kUpdateRedirects = 10;
// 300 MiB; exactly this many bytes is allowed.
inline constexpr std::uint64_t kUpdatePackageLimit = 314'572'800;
// Far above any manifest: three short texts.
inline constexpr std::uint64_t kUpdateManifestLimit = 1024 * 1024;

inline constexpr std::string_view kPackageTooLarge = "update installer exceeds the size limit";
inline constexpr std::string_view kPackageDigestMismatch = "update SHA-256 mismatch";
inline constexpr std::string_view kNoDataFolder = "LOCALAPPDATA is unavailable";
inline constexpr std::string_view kUpdateTitle = "Доступно обновление Zembrik";

struct UpdateServices {
  std::string server_origin;  // canonical: the manifest's origin and the only package host
  // The per-user data folder ("Zembrik" included); none when no folder can be determined.
  std::optional<std::filesystem::path> data_folder;
  sync::Notifier* notifier = nullptr;  // must outlive the run
};

// "Zembrik-{version}-linux-x86_64.deb" and, while it is written, ".Zembrik-{version}-linux-
// x86_64.tmp". An accepted version holds only letters, digits, ".", "-" and "+".
std::string staged_package_name(std::string_view version);
std::string temporary_package_name(std::string_view version);

// The notification's text: the fixed sentence, then a line with the staged file's path and the
// command that installs it.
std::string update_notification_body(std::string_view version,
                                     const std::filesystem::path& package);

// One whole run. Success when there is no newer version or one was staged; otherwise the first
// failure, whose text only the update thread's log line shows.
boost::asio::awaitable<Status> run_update_check(UpdateServices services);

}  // namespace zb::program
