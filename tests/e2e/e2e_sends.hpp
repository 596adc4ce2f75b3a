#pragma once

// Media sent the way the interface sends it: the file staged, its upload queued and the media
// delivery task run for it on a worker of its own.

#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/delivery/media_delivery.hpp"
#include "e2e/e2e_accounts.hpp"

namespace zb::e2e {

// The length of every voice note these sends make.
inline constexpr std::uint32_t kSentVoiceMs = 1500;

// `from` queues a voice note or a file named `file_name` of `conversation` under `id` (its
// bytes written into `folder`) and its delivery task sends it: the result the task posted, none
// when it posted none.
std::optional<backend::MediaDeliveryResult> send_media(const E2eAccount& from,
                                                       const Uuid& conversation, const Uuid& id,
                                                       backend::MediaKind kind,
                                                       std::string_view file_name,
                                                       const std::filesystem::path& folder);

}  // namespace zb::e2e
