/*
 * Turns an event's kinds, body bytes and flags into text for a person to read. Both public
 * functions go through display_text and differ only in the code point limit they pass. It tests
 * the cases in a fixed order: encrypted events not yet decrypted, labels that need no body, kinds
 * whose body is parsed, and last the body as plain text. No error leaves this code: a body that
 * cannot be read becomes a fixed label or a default value, and no state is kept between calls.
 */
#include "zb/store/message_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kAwaitingDecryption = "🔒 Ожидает расшифровки";
constexpr std::string_view kEdited = "Сообщение изменено";
constexpr std::string_view kDeleted = "Сообщение удалено";
constexpr std::string_view kReplyFallback = "Reply";
constexpr std::string_view kVoicePrefix = "▶ Голосовое сообщение · ";
constexpr std::string_view kCallOffer = "☎ Входящий защищённый звонок · нажмите, чтобы ответить";
constexpr std::string_view kOwnCallOffer = "☎ Исходящий аудиозвонок";
constexpr std::string_view kCallAnswered = "Звонок принят";
constexpr std::string_view kCallRejected = "Звонок отклонён";
constexpr std::string_view kCallEnded = "Звонок завершён";
constexpr std::string_view kUnsupported = "Неподдерживаемое событие";
constexpr std::string_view kUnreadableAttachment = "📎 Файл";
constexpr std::string_view kUnnamedFile = "Файл";
constexpr std::string_view kUnknownMime = "application/octet-stream";

// The result borrows the bytes of `body` and must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The string under `key` of a parsed top-level object; absent for anything else.
const std::string* string_member(const wire::Value& document, std::string_view key) {
  const wire::Value* member = document.find(key);
  return member != nullptr ? member->get_if<std::string>() : nullptr;
}

// Tries the typed record first, then looks for the one field in a generic document, so a body the
// record reader refuses can still give its duration. A missing field, another stored type or a
// number above the 32-bit maximum gives nullopt.
std::optional<std::uint32_t> voice_duration_ms(std::string_view body) {
  if (auto record = wire::read<wire::VoiceNoteContent>(body)) return record->duration_ms;
  auto document = wire::parse_value(body);
  if (!document) return std::nullopt;
  const wire::Value* member = document->find("duration_ms");
  const auto* value = member != nullptr ? member->get_if<std::uint64_t>() : nullptr;
  if (value == nullptr || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string voice_preview(std::string_view body) {
  const auto duration = voice_duration_ms(body);
  if (!duration) return fmt::format("{}00:00", kVoicePrefix);
  // Whole seconds, rounded down but never below 1: 400 ms shows as 00:01 and 65900 ms as 01:05. So
  // 00:00 is left to mean an unknown duration. Minutes do not roll over into hours; 6000000 ms
  // shows as 100:00.
  const std::uint32_t seconds = std::max<std::uint32_t>(1, *duration / 1000);
  return fmt::format("{}{:02}:{:02}", kVoicePrefix, seconds / 60, seconds % 60);
}

std::string reply_text(std::string_view body, std::size_t max_chars) {
  auto document = wire::parse_value(body);
  const std::string* text = document ? string_member(*document, "text") : nullptr;
  if (text == nullptr) return std::string(kReplyFallback);
  // Trimming comes before the cut, so leading blanks do not use up the limit, and a text of blanks
  // alone gets the fallback. The view points into `document`, hence the copy on return.
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::string(kReplyFallback);
  return std::string(first_code_points(trimmed, max_chars));
}

std::string_view attachment_icon(std::string_view mime) {
  // Each prefix below is six characters long, so a shorter type goes straight to the paperclip.
  // The match is case-sensitive.
  if (mime.size() >= 6) {
    if (mime.starts_with("image/")) return "🖼";
    if (mime.starts_with("video/")) return "▶";
    if (mime.starts_with("audio/")) return "♫";
  }
  return "📎";
}

std::string attachment_preview(std::string_view body) {
  std::string file_name;
  std::string mime;
  if (auto record = wire::read_attachment_content(body)) {
    file_name = std::move(record->file_name);
    mime = std::move(record->mime);
  } else {
    // Here each field gets its own default, so a document with only a name still shows that name.
    // With neither field the result reads the same as kUnreadableAttachment.
    auto document = wire::parse_value(body);
    if (!document) return std::string(kUnreadableAttachment);
    const std::string* name = string_member(*document, "file_name");
    const std::string* type = string_member(*document, "mime");
    file_name = name != nullptr ? *name : std::string(kUnnamedFile);
    mime = type != nullptr ? *type : std::string(kUnknownMime);
  }
  return fmt::format("{} {}", attachment_icon(mime), file_name);
}

std::string body_text(std::string_view body, std::size_t max_chars) {
  // The whole body is checked before the cut, so a bad byte beyond the limit also gives the label.
  if (!is_valid_utf8(body)) return std::string(kUnsupported);
  return std::string(first_code_points(body, max_chars));
}

// The display text with the texts taken from the message cut to `max_chars` code points.
std::string display_text(std::string_view event_kind, std::string_view content_kind,
                         std::span<const std::uint8_t> body, bool decrypted, bool own,
                         std::size_t max_chars) {
  // Must come first: the body is still ciphertext here and would otherwise be read as content.
  if (!decrypted && (event_kind == "message.olm.v1" || event_kind == "message.olm.group.v1")) {
    return std::string(kAwaitingDecryption);
  }
  // Must precede the table, whose call_offer entry is worded for an incoming call.
  if (own && content_kind == "call_offer") return std::string(kOwnCallOffer);
  struct FixedLabel {
    std::string_view content_kind;
    std::string_view label;
  };
  static constexpr FixedLabel kFixedLabels[] = {
      {"edit", kEdited},           {"delete", kDeleted},          {"call_offer", kCallOffer},
      {"call_answer", kCallAnswered}, {"call_reject", kCallRejected}, {"call_hangup", kCallEnded},
  };
  for (const FixedLabel& fixed : kFixedLabels) {
    if (content_kind == fixed.content_kind) return std::string(fixed.label);
  }
  const std::string_view text = as_text(body);
  if (content_kind == "reply") return reply_text(text, max_chars);
  if (content_kind == "voice") return voice_preview(text);
  if (content_kind == "attachment") return attachment_preview(text);
  // Content kinds not named above also end here and show their body as it is.
  return body_text(text, max_chars);
}

}  // namespace

std::string message_preview_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted, bool own) {
  return display_text(event_kind, content_kind, body, decrypted, own, kPreviewTextChars);
}

std::string message_display_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted, bool own) {
  // No body can hold this many code points, so nothing is cut.
  return display_text(event_kind, content_kind, body, decrypted, own,
                      std::numeric_limits<std::size_t>::max());
}

}  // namespace zb::store
