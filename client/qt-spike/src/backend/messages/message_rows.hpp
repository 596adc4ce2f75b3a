#pragma once

// What the interface reads of one message row beyond its plain fields: the replied-to
// message, the attachment's name, size, type and preview, and the bars of a voice note. Each
// reads the row it is given and at most that row's own content.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

inline constexpr std::size_t kReplyExcerptLength = 120;
inline constexpr std::string_view kReplyExcerptFallback = "Исходное сообщение";
inline constexpr std::string_view kDefaultAttachmentName = "attachment";

// The message a "reply" row answers: the string member "target" of its JSON content, when
// it is a UUID.
std::optional<Uuid> reply_target_id(const wire::LocalMessage& row);

// A Markdown text on one line as a preview shows it: its rendered plain text with every run
// of white space, line breaks included, made one space.
std::string plain_line(std::string_view markdown);

// The start of the replied-to message among `rows`: its plain text (the rendered Markdown of a
// "text" message) on one line, cut to 120 characters; "Исходное сообщение" when the target is not among the
// rows or its text is empty; "" for a row that replies to nothing.
std::string reply_excerpt(std::span<const wire::LocalMessage> rows, const wire::LocalMessage& row);

// An "attachment" row as the interface shows it before the file is fetched.
struct AttachmentView {
  std::string mime;
  std::string media_kind;  // "image", "video" or empty
  std::optional<std::string> thumbnail_data_url;
};
std::optional<AttachmentView> attachment_view_of(const wire::LocalMessage& row);

// The attachment's name as shown: the content's file name, or "".
std::string attachment_display_name(const wire::LocalMessage& row);
// The name that saving and opening start from: the content's file name, or "attachment".
std::string attachment_file_name(const wire::LocalMessage& row);
// "512 B", "1.5 KB", "2.0 MB" (always with a full stop), or "" without a size.
std::string attachment_size_text(const wire::LocalMessage& row);
// The size text of `bytes`.
std::string byte_size_text(std::uint64_t bytes);

// The height of bar `bar` of row `index`: the voice note's own waveform, repeated past its
// end, or a fixed placeholder shape of 4 to 21; 3 without a row.
std::int32_t voice_peak(const wire::LocalMessage* row, std::size_t index, std::int32_t bar);

}  // namespace zb::backend
