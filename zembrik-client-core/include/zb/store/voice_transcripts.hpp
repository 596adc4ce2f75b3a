#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// The transcript of a voice note, keyed by the note's event id. Nothing ties the row to a
// stored event; an empty transcript is kept as it is.
Result<std::optional<std::string>> load_voice_transcript(const LocalStore& store,
                                                         const Uuid& client_event_id);
Status save_voice_transcript(const LocalStore& store, const Uuid& client_event_id,
                             std::string_view transcript, std::int64_t updated_at_ms);

}  // namespace zb::store
