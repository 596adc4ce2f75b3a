/*
 * Builds a fresh store with a local account for each test and fills it with rows whose ids and
 * times follow from small numbers. Received events go through two steps, first cached as
 * ciphertext and then given a plaintext, so a test can stop between them to get an undecrypted
 * message. Messages waiting to be sent are inserted by SQL into their three queue tables, which
 * lets a test choose attempts, errors and creation times freely. Both routes end in the same
 * store, which the tests then read through the functions they check.
 */
#pragma once

// The fixture of the message-page, conversation and notification tests: a fresh store with a
// local account, and rows written through the store's own ingest or straight into the queue
// tables.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "../store/store_test_support.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store::testing {

// Takes the parsed value without a check, so the text must be a well-formed id.
inline Uuid id(std::string_view text) {
  return Uuid::parse(text).value();
}

// Pads the number to the twelve digits of the last group: 42 ends in 000000000042. Different
// numbers give different ids, as long as they have at most twelve digits.
inline Uuid event_id(std::uint64_t n) {
  return id(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}

inline Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The first eight digits differ between the two conversations and show up in the chat title, so
// changing them changes expected texts.
const Uuid kConversation = id("1a2b3c4d-0000-4000-8000-0000000000c1");
const Uuid kOtherConversation = id("2b3c4d5e-0000-4000-8000-0000000000c2");
// Events with this sender count as the user's own, because SetUp saves the local account with the
// same id.
const Uuid kOwnDevice = id("00000000-0000-4000-8000-0000000000d1");
const Uuid kPeerDevice = id("00000000-0000-4000-8000-0000000000d2");
const Uuid kThirdDevice = id("00000000-0000-4000-8000-0000000000d3");

// The same instant from which at_offset counts, so the creation times of queued rows can be placed
// before or after received events.
constexpr std::int64_t kBaseMs = 1'797'328'800'000;  // 2026-12-15T10:00:00Z

// The date-time `offset_ms` after 2026-12-15T10:00:00Z (within the same day).
inline wire::DateTime at_offset(std::int64_t offset_ms) {
  // An offset of 65500 ms gives 65 s, hence 10:01:05 and 500,000,000 ns. The hour never carries
  // into the next day, so offsets must be at least 0 and below 14 hours.
  const std::int64_t seconds = offset_ms / 1000;
  return {2026,
          12,
          15,
          static_cast<int>(10 + seconds / 3600),
          static_cast<int>(seconds / 60 % 60),
          static_cast<int>(seconds % 60),
          static_cast<std::uint32_t>(offset_ms % 1000 * 1'000'000),
          0};
}

class PagesTest : public StoreTest {
 protected:
  // The base class goes first and the store is opened after it. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(save_local_account(store_, {kOwnDevice, kOwnDevice, "me"}));
  }

  // Caches the received event `n` of `conversation` at offset `offset_ms`, still encrypted.
  void cache(std::uint64_t n, const Uuid& sender = kPeerDevice, std::int64_t offset_ms = -1,
             const Uuid& conversation = kConversation) {
    // Without an offset, event n lies n seconds after the base time, so event 3 is at 10:00:03 and
    // times rise with the numbers.
    const std::int64_t offset = offset_ms >= 0 ? offset_ms : static_cast<std::int64_t>(n) * 1000;
    // The number serves as the server sequence and also fixes the id and the ciphertext, so one
    // number identifies the event everywhere.
    const CachedEvent event{n,        conversation, sender, event_id(n), "message.olm.v1",
                            bytes(fmt::format("cipher{}", n)), at_offset(offset)};
    const std::vector<CachedEvent> page = {event};
    ASSERT_TRUE(apply_sync_page(store_, page, "cursor"));
  }

  // Stores the plaintext of the event `event` as `kind`.
  void decrypt(const Uuid& event, std::string_view kind, std::string_view text) {
    // Opens a connection of its own and writes the plaintext directly, without the crypto lock or
    // snapshot of a decryption batch.
    auto connection = open_store_connection(store_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&] {
      return store_decrypted_message(*connection, event, kind, bytes(text));
    }));
  }

  // State goes between quotes but the error is pasted in as SQL: the default is a real NULL, and
  // an error text has to bring its own single quotes.
  void outbox_row(const Uuid& event, std::int64_t created_ms, int attempts = 0,
                  std::string_view state = "pending", std::string_view last_error = "NULL",
                  const Uuid& conversation = kConversation) {
    execute(store_.path,
            fmt::format("INSERT INTO outbox(client_event_id, conversation_id, event_kind,"
                        " ciphertext, state, attempt_count, next_attempt_at_ms, last_error,"
                        " created_at_ms) VALUES ('{}', '{}', 'm.olm.v2.outbox', x'00ff', '{}',"
                        " {}, 0, {}, {})",
                        event.to_string(), conversation.to_string(), state, attempts, last_error,
                        created_ms));
  }

  // The text is pasted between single quotes, so a quote inside it must be doubled. The cast
  // stores it as bytes instead of an SQL string.
  void plaintext_row(const Uuid& event, std::string_view kind, std::string_view text,
                     std::int64_t created_ms, int attempts = 0,
                     std::string_view last_error = "NULL",
                     const Uuid& conversation = kConversation) {
    execute(store_.path,
            fmt::format("INSERT INTO pending_plaintext_messages(client_event_id, conversation_id,"
                        " content_kind, plaintext, state, attempt_count, next_attempt_at_ms,"
                        " last_error, created_at_ms) VALUES ('{}', '{}', '{}', CAST('{}' AS BLOB),"
                        " 'pending', {}, 0, {}, {})",
                        event.to_string(), conversation.to_string(), kind, text, attempts,
                        last_error, created_ms));
  }

  // Path, file name and type are the same for every row; only the preview body varies, and it
  // follows the same quoting rule as the text above.
  void upload_row(const Uuid& event, std::string_view preview, std::int64_t created_ms,
                  int attempts = 0, std::string_view last_error = "NULL",
                  const Uuid& conversation = kConversation) {
    execute(store_.path,
            fmt::format("INSERT INTO pending_upload_messages(client_event_id, conversation_id,"
                        " content_kind, staged_path, file_name, mime, preview_body, state,"
                        " attempt_count, next_attempt_at_ms, last_error, created_at_ms) VALUES"
                        " ('{}', '{}', 'attachment', '/staged', 'a.png', 'image/png',"
                        " CAST('{}' AS BLOB), 'pending', {}, 0, {}, {})",
                        event.to_string(), conversation.to_string(), preview, attempts,
                        last_error, created_ms));
  }

  // Filled in SetUp; the row helpers use its path to write to the same database.
  LocalStore store_;
};

}  // namespace zb::store::testing
