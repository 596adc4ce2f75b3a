/*
 * Tells a file's MIME type from its name alone, without opening the file: the extension of the
 * last path component is cut out, put in lower case and looked up in a fixed table.
 */
#include "backend/attachments/mime_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace zb::backend {
namespace {

using TypeOf = std::pair<std::string_view, std::string_view>;  // extension, type

// Extensions must stand here in lower case and without a full stop, as the lookup compares them
// exactly with the lowered text.
constexpr std::array kTypes = std::to_array<TypeOf>({
    {"md", "text/plain"},       {"txt", "text/plain"},      {"log", "text/plain"},
    {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"png", "image/png"},
    {"gif", "image/gif"},       {"webp", "image/webp"},     {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},       {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},     {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},       {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},
    {"wav", "audio/wav"},       {"pdf", "application/pdf"}, {"json", "application/json"},
    {"zip", "application/zip"},
});

// The extension of the path's final component, empty when it has none.
std::string_view extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string_view mime_type_for_path(const std::filesystem::path& path) {
  std::string extension(extension_of(path.native()));
  if (extension.empty()) return kUnknownMimeType;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The returned view points at the table's literals, not at the local extension, so it stays
  // valid after this call.
  const auto found = std::ranges::find(kTypes, std::string_view(extension), &TypeOf::first);
  return found == kTypes.end() ? kUnknownMimeType : found->second;
}

}  // namespace zb::backend
