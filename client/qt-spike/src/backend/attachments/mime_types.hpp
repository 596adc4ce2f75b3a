#pragma once

#include <filesystem>
#include <string_view>

namespace zb::backend {

inline constexpr std::string_view kUnknownMimeType = "application/octet-stream";

// The MIME type of a picked file from the extension of its final path component (the text
// after its last full stop, matched without regard to ASCII case); kUnknownMimeType for a name
// without an extension, a dot file such as ".bashrc" and every extension the table lacks.
std::string_view mime_type_for_path(const std::filesystem::path& path);

}  // namespace zb::backend
