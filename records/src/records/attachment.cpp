/*
 * Gives attachment content plain functions for writing and reading, each of which passes straight
 * to the generic templates for that type.
 */
#include "zb/wire/records/attachment.hpp"

namespace zb::wire {

std::string write_attachment_content(const AttachmentContent& content) {
  return write(content);
}

ReadResult<AttachmentContent> read_attachment_content(std::string_view text) {
  return read<AttachmentContent>(text);
}

ReadResult<AttachmentContent> read_attachment_content_from_value(Value&& value) {
  return read_from_value<AttachmentContent>(std::move(value));
}

}  // namespace zb::wire
