#pragma once

// A conversation's messages as the interface shows them: the newest cached events and every
// unsent queued item merged into one list, edits and deletions folded in, ordered for display.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/sqlite.hpp"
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

struct QueuedRows;

// What one read of a MessagePageReader gives: the page, which the reader keeps and updates in
// place, so that it stays valid until the reader's next read and is never copied out; and
// whether the conversation caches events older than the page's, as holds_cached_events_beyond
// tells for the limit of the read, seen in the same snapshot as the page.
struct HeldMessagePage {
  std::span<const wire::LocalMessage> rows;
  bool holds_older = false;
};

// Reads one conversation's pages again and again, each equal to load_message_page's, taking
// from the store only what changed since its last read: the cached events after the newest one
// it holds, the held events whose plaintext was stored since, and older events when the limit
// grew; the unsent items are read whole each time. Another conversation, another device, or a
// held event gone from the store makes it read the whole page again.
//
// The page itself is kept too: when the events and the unsent items are as they were, it is
// the same page; when events only arrived at the end or dropped off the front by the limit,
// and no unsent items wait, it changes by those events without being folded and ordered again.
class MessagePageReader {
 public:
  MessagePageReader();
  MessagePageReader(MessagePageReader&&) noexcept;
  MessagePageReader& operator=(MessagePageReader&&) noexcept;
  ~MessagePageReader();

  Result<HeldMessagePage> read(const LocalStore& store, const Uuid& conversation_id,
                               const Uuid& local_device_id, std::uint64_t limit);

 private:
  struct Held {
    Uuid conversation;
    Uuid device;
    std::vector<wire::LocalMessage> events;  // the newest cached events, oldest first, unfolded
    std::int64_t decrypted_mark = 0;         // the newest plaintext row seen by the last read
    std::int64_t failed_mark = 0;            // the newest failed decryption seen by it
    std::unique_ptr<QueuedRows> queued;      // the unsent items it took; none before a page
  };

  // How the held events changed in a read: read whole or in part again (or older ones added),
  // or else only by events that arrived at the end and the oldest that dropped off the front.
  struct HeldChange {
    bool reread = true;
    std::size_t appended = 0;
    std::vector<Uuid> dropped;
  };

  Result<HeldChange> read_cached_events(sqlite::Connection& connection, const Uuid& conversation_id,
                                        const Uuid& local_device_id, std::uint64_t limit);
  // Brings the held page up to date from `change` and the unsent items read now, when that
  // needs no folding; false when the page must be made again.
  bool follow_page(const HeldChange& change, const QueuedRows& queued);
  bool held_events_unchanged(sqlite::Connection& connection) const;
  // Whether the store caches an event of the conversation older than the held ones, when they
  // fill the limit; with fewer, they are all there is.
  Result<bool> holds_older(sqlite::Connection& connection, const Uuid& conversation_id,
                           std::uint64_t limit) const;
  void forget();

  std::optional<Held> held_;
  std::vector<wire::LocalMessage> page_;  // the page the last read made
};

// The conversation's cached events plus its unsent queued items, duplicates included.
Result<std::uint64_t> conversation_message_count(const LocalStore& store,
                                                 const Uuid& conversation_id);

// Whether the conversation caches more events than the newest `limit`, the ones a page of that
// limit reads: edits and deletions count as the page counts them, before folding.
Result<bool> holds_cached_events_beyond(const LocalStore& store, const Uuid& conversation_id,
                                        std::uint64_t limit);

// How many of the conversation's newest cached events a page must read to hold the event
// `client_event_id`, the event itself included; nothing when it is not a cached event of that
// conversation.
Result<std::optional<std::uint64_t>> cached_event_depth(const LocalStore& store,
                                                        const Uuid& conversation_id,
                                                        const Uuid& client_event_id);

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
