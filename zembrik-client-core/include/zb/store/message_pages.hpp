#pragma once

// A conversation's messages as the interface shows them: the newest cached events and every
// unsent queued item merged into one list, edits and deletions folded in, ordered for display.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::store {

// An edit's new text must hold 1..=4096 bytes once trimmed.
inline constexpr std::size_t kMaxEditTextBytes = 4096;

// The newest `limit` cached events of the conversation (oldest first) and all its unsent
// items of the three queues, each id once (a cached event wins over the outbox, the outbox
// over the plaintext queue, that over the upload queue), folded and ordered. A column of an
// unexpected type fails the whole page.
Result<std::vector<wire::LocalMessage>> load_message_page(const LocalStore& store,
                                                          const Uuid& conversation_id,
                                                          const Uuid& local_device_id,
                                                          std::uint64_t limit);

// The conversation's cached events plus its unsent queued items, duplicates included.
Result<std::uint64_t> conversation_message_count(const LocalStore& store,
                                                 const Uuid& conversation_id);

// Applies the "edit" and "delete" rows of `rows` (in merged order) to the earlier rows of the
// same sender that they name, and leaves them out; a malformed one is dropped silently.
std::vector<wire::LocalMessage> fold_message_edits(std::vector<wire::LocalMessage> rows);

// Sorts for display: sequenced rows by their server order, each at the latest creation time
// seen so far in that order, queued rows among them by their own creation time and after
// sequenced rows of the same time; ties by sequence, then by id.
void order_message_page(std::vector<wire::LocalMessage>& rows);

// The words of `text` for message search: runs of Unicode letters and digits longer than two
// code points, in order, case unchanged.
std::vector<std::string> message_search_words(std::string_view text);

}  // namespace zb::store
