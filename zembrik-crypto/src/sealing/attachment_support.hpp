#pragma once

#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::crypto::sealing {

// A file name and MIME type checked (name first) and in their normalised forms.
struct AttachmentNames {
  std::string file_name;
  std::string mime;
};
Result<AttachmentNames> normalise_attachment_names(std::string_view file_name,
                                                   std::string_view mime);

}  // namespace zb::crypto::sealing
