#pragma once

// The checks the self-update applies to a WindowsUpdateManifest, in their order: the version
// first (only a greater one is an update), then the installer URL, parsed and held against the
// server origin, then the form of the digest. Nothing may be downloaded before all of them pass.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/build_version.hpp"
#include "zb/base/error.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::wire {

// The program's own version.
inline constexpr std::string_view kRunningVersion = kBuildVersion;

// A Semantic Versioning 2.0.0 version, taken strictly: no prefix, no blanks, no leading zeros
// in the numbers or in numeric pre-release identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The version's text: numbers joined by ".", then "-" and the pre-release, "+" and the build.
  std::string text() const;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The update order, a total one: SemVer precedence (numbers, then pre-release), and at equal
// precedence the build metadata, where none is the least. Build identifiers of digits alone
// compare by value below any other, and at equal value the one with more leading zeros is
// greater.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Where an installer may come from: https on the default server origin's host and port, with no
// user info, and a path that begins and ends as below.
inline constexpr std::string_view kInstallerPathPrefix = "/downloads/Zembrik-";
// The record keeps its Windows name; this program's updates are Linux packages.
inline constexpr std::string_view kInstallerPathSuffix = "-linux-x86_64.deb";

inline constexpr std::string_view kInstallerUrlNotAllowlisted =
    "update installer URL is not allowlisted";
inline constexpr std::string_view kInstallerDigestInvalid = "update SHA-256 is invalid";
inline constexpr std::string_view kParseInstallerUrl = "parse update installer URL";

// A manifest that announces an update and passed every check.
struct ApprovedUpdate {
  SemanticVersion version;
  std::string installer_url;  // the parsed, normalised URL to download from
  std::string sha256;         // 64 hexadecimal digits, either case

  friend bool operator==(const ApprovedUpdate&, const ApprovedUpdate&) = default;
};

// No value when the manifest's version is not greater than `running_version` (then neither the
// URL nor the digest is looked at); the first failed check otherwise. `server_origin` is the
// default server origin ("https://" and a host, with a port where it is not 443).
Result<std::optional<ApprovedUpdate>> check_update_manifest(const WindowsUpdateManifest& manifest,
                                                            std::string_view running_version,
                                                            std::string_view server_origin);

}  // namespace zb::wire
