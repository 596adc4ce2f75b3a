/*
 * Derives from a message row what is shown of it: reply target and excerpt, attachment preview,
 * name and size, and voice bar heights. The raw body is parsed anew in each call that needs it,
 * and nothing is kept between calls. Display name and size come from the typed attachment record
 * when it can be read, else from loose JSON members. A body that cannot be read gives an empty or
 * default result, not an error.
 */
#include "backend/messages/message_rows.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include "backend/attachments/inline_thumbnail.hpp"
#include "backend/messages/markdown_cache.hpp"
#include "backend/text/markdown_html.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/value.hpp"
#include "zb/wire/wire.hpp"

namespace zb::backend {
namespace {

// A view into the row, valid only while its raw_body lives unchanged.
std::string_view body_text(const wire::LocalMessage& row) {
  return {reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()};
}

// JSON that is not an object, such as an array or a number, is refused as well, so callers can
// look up members at once.
std::optional<wire::Value> json_object_of(const wire::LocalMessage& row) {
  auto value = wire::parse_value(body_text(row));
  if (!value || !value->is<wire::Value::Object>()) return std::nullopt;
  return std::move(*value);
}

// The result points into `object` and must not outlive it. A missing member and one that is not a
// string both give nullptr.
const std::string* string_member(const wire::Value& object, std::string_view key) {
  const wire::Value* member = object.find(key);
  return member ? member->get_if<std::string>() : nullptr;
}

std::optional<std::string> content_file_name(const wire::LocalMessage& row) {
  if (auto content = wire::read_attachment_content(body_text(row))) {
    return std::move(content->file_name);
  }
  const auto object = json_object_of(row);
  if (!object) return std::nullopt;
  const std::string* name = string_member(*object, "file_name");
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

// The text with every run of White_Space made one space and none at either end.
std::string single_spaced(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = decode_code_point(text, pos);
    if (c && is_unicode_whitespace(*c)) {
      // The gap is only noted here and written before the next visible character, so space at
      // either end never reaches the result: "  a \n b " becomes "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    // Copies the source bytes as they stood, including those that did not decode.
    joined.append(text.substr(start, pos - start));
  }
  return joined;
}

}  // namespace

std::optional<Uuid> reply_target_id(const wire::LocalMessage& row) {
  if (row.content_kind != "reply") return std::nullopt;
  const auto object = json_object_of(row);
  if (!object) return std::nullopt;
  const std::string* target = string_member(*object, "target");
  if (!target) return std::nullopt;
  auto id = Uuid::parse(*target);
  return id ? std::optional<Uuid>(*id) : std::nullopt;
}

std::string plain_line(std::string_view markdown) {
  return single_spaced(text::render_markdown_html(markdown).plain_text);
}

std::string reply_excerpt(std::span<const wire::LocalMessage> rows, const wire::LocalMessage& row) {
  const auto target = reply_target_id(row);
  // Empty text means no readable reply target; a target that is known but not among the rows gets
  // the fallback below.
  if (!target) return "";
  for (const wire::LocalMessage& candidate : rows) {
    if (candidate.client_event_id != *target) continue;
    const std::string joined = candidate.content_kind == kTextKind ? plain_line(candidate.body)
                                                                   : single_spaced(candidate.body);
    // A target without visible text is treated like one that was not found.
    if (joined.empty()) break;
    return std::string(first_code_points(joined, kReplyExcerptLength));
  }
  return std::string(kReplyExcerptFallback);
}

std::optional<AttachmentView> attachment_view_of(const wire::LocalMessage& row) {
  if (row.content_kind != "attachment") return std::nullopt;
  auto object = json_object_of(row);
  if (!object) return std::nullopt;
  const std::string* mime = string_member(*object, "mime");
  // The type is the one member a view cannot do without; a missing thumbnail still gives a view.
  if (!mime) return std::nullopt;
  AttachmentView view;
  view.mime = *mime;
  if (view.mime.starts_with("image/")) {
    view.media_kind = "image";
  } else if (view.mime.starts_with("video/")) {
    view.media_kind = "video";
  }
  std::optional<std::pair<std::string, std::string>> thumbnail;
  const std::string* loose_mime = string_member(*object, "thumbnail_mime");
  const std::string* loose_data = string_member(*object, "thumbnail_data");
  // Half a pair is ignored: both loose members must be strings.
  if (loose_mime && loose_data) thumbnail.emplace(*loose_mime, *loose_data);
  // The object is moved away here, so `mime` and the loose pointers must not be used afterwards;
  // their texts were copied above. A thumbnail in the typed record replaces the loose pair.
  if (auto content = wire::read_attachment_content_from_value(std::move(*object));
      content && content->thumbnail) {
    thumbnail.emplace(std::move(content->thumbnail->mime), std::move(content->thumbnail->data));
  }
  if (thumbnail)
    view.thumbnail_data_url = inline_thumbnail_url(thumbnail->first, thumbnail->second);
  return view;
}

std::string attachment_display_name(const wire::LocalMessage& row) {
  return content_file_name(row).value_or("");
}

// Unlike attachment_display_name, this reads only the loose member and falls back to a default
// name instead of an empty one.
std::string attachment_file_name(const wire::LocalMessage& row) {
  const auto object = json_object_of(row);
  const std::string* name = object ? string_member(*object, "file_name") : nullptr;
  return name ? *name : std::string(kDefaultAttachmentName);
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKilobyte = 1024;
  constexpr std::uint64_t kMegabyte = 1024 * 1024;
  if (bytes < kKilobyte) return std::to_string(bytes) + " B";
  // Not the C library's formatting, which would take the decimal mark of the user's locale.
  const bool kilobytes = bytes < kMegabyte;
  // 1536 bytes give "1.5 KB". Megabytes are the largest unit, so 2 GiB reads "2048.0 MB".
  const double units =
      static_cast<double>(bytes) / static_cast<double>(kilobytes ? kKilobyte : kMegabyte);
  // The largest 64-bit size takes 16 characters here, so the conversion cannot run out of room.
  char digits[32];
  const auto written =
      std::to_chars(digits, digits + sizeof digits, units, std::chars_format::fixed, 1);
  std::string text(digits, written.ptr);
  text.append(kilobytes ? " KB" : " MB");
  return text;
}

std::string attachment_size_text(const wire::LocalMessage& row) {
  if (auto content = wire::read_attachment_content(body_text(row))) {
    return byte_size_text(content->plaintext_size);
  }
  const auto object = json_object_of(row);
  const wire::Value* size = object ? object->find("size") : nullptr;
  // A size not held as an unsigned 64-bit integer gives empty text, not "0 B".
  const std::uint64_t* bytes = size ? size->get_if<std::uint64_t>() : nullptr;
  return bytes ? byte_size_text(*bytes) : "";
}

std::int32_t voice_peak(const wire::LocalMessage* row, std::size_t index, std::int32_t bar) {
  constexpr std::int32_t kNoRow = 3;
  if (row == nullptr) return kNoRow;
  // A negative bar counts as bar 0, as the unsigned cast would otherwise make it huge.
  const std::uint64_t b = bar < 0 ? 0 : static_cast<std::uint64_t>(bar);
  if (auto voice = wire::read<wire::VoiceNoteContent>(row->raw_body);
      voice && !voice->waveform.empty()) {
    // Bars past the end start over: with 5 peaks, bar 7 takes peak 2. The check for an empty
    // waveform keeps the remainder from dividing by zero.
    return voice->waveform[b % voice->waveform.size()];
  }
  // Without a readable waveform the bars follow a fixed pattern from 4 to 21, shifted by the row's
  // index: index 2 and bar 3 give (33 + 14) % 18 + 4 = 15. The same arguments give the same height
  // at each call.
  return static_cast<std::int32_t>((11 * b + 7 * std::uint64_t{index}) % 18) + 4;
}

}  // namespace zb::backend
