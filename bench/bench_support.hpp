#pragma once

// Helpers shared by the benchmark programs: numbered identifiers, the process's resident
// memory, and draining an account's queued texts to a running devserver.

#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::bench {

// A UUID made of a tag and a number, so that runs are repeatable and ids easy to tell apart.
inline Uuid numbered_id(std::uint32_t tag, int n) {
  return Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012d}", tag, n)).value();
}

// The first column of the first row of `sql` on the database file as a number; -1 when the
// query fails. A store in use by another thread may hold its write lock for a moment.
inline std::int64_t query_number(const std::filesystem::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::int64_t number = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      number = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return number;
}

// A kilobyte field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
inline std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Runs `phase` and returns its peak resident size above the size just before it. Freed heap
// memory goes back to the system first, so a phase cannot hide in what an earlier one left.
template <class Phase>
std::uint64_t peak_above_baseline(Phase&& phase) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const std::uint64_t baseline = status_bytes("VmRSS");
  phase();
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > baseline ? peak - baseline : 0;
}

// Queues `count` copies of `text` for encryption, numbered under `tag`.
inline Status queue_texts(const e2e::E2eAccount& sender, const Uuid& conversation,
                          std::uint32_t tag, int count, std::string_view text) {
  const Bytes body(text.begin(), text.end());
  const std::int64_t queued_at = test::now_ms();
  for (int n = 0; n < count; ++n) {
    if (auto queued = store::enqueue_pending_plaintext(sender.store, numbered_id(tag, n),
                                                       conversation, "text", body, queued_at);
        !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  return {};
}

// Runs plaintext encryption and outbox send passes until `count` texts went out; an error
// text when a pass fails or the queue stops moving. A text that could not be encrypted waits
// for its retry, and the texts of its conversation behind it, so passes that move nothing are
// run again until a longer time than the longest back-off has passed without progress.
inline Status drain_queued_texts(const e2e::E2eAccount& sender, std::uint64_t count) {
  constexpr auto kLongestStill = std::chrono::seconds(70);
  std::uint64_t sent = 0;
  net::WorkerRuntime runtime;
  auto moved_at = std::chrono::steady_clock::now();
  while (sent < count) {
    const std::int64_t now = test::now_ms();
    auto encrypted = runtime.run(delivery::encrypt_pending_plaintext(sender.api_client(), now, 32));
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    auto pass = runtime.run(delivery::send_outbox_events(sender.quick_client(), now));
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (pass->failed > 0) return fail("an outbox send failed");
    sent += pass->sent;
    if (pass->sent > 0 || *encrypted > 0) {
      moved_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved_at > kLongestStill) {
      return fail("the queue stalled");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return {};
}

}  // namespace zb::bench
