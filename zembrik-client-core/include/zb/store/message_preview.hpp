#pragma once

// The one short display text of a stored item, shared by the message page and the
// conversation list.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zb::store {

// Texts taken from a message are cut to this many code points, without an ellipsis.
inline constexpr std::size_t kPreviewTextChars = 160;

// The text of a received message that no key opened.
inline constexpr std::string_view kUndecryptableMessage = "Не удалось расшифровать сообщение";

// The display text of an item from its event kind ("pending" for an item still queued as
// plaintext), content kind, body bytes, whether a decrypted body exists and whether this device
// sent it (a call offer of its own is an outgoing call, never one to answer). Never fails: an
// unreadable body gives a fixed fallback text.
std::string message_preview_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted, bool own);

// The same text with nothing cut: a text message's whole text, a reply's whole "text" member.
std::string message_display_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted, bool own);

}  // namespace zb::store
