// What a claim costs with a large backlog: ten thousand ready rows in one conversation. SQLite's
// plan walks the pending rows in claim order and searches the rows that could hold one back,
// so a claim costs what its batch does, whether the backlog is ready, held behind a batch in
// flight or behind a long history of sent events.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <functional>

#include "queue_test_support.hpp"
#include "support/time_scale.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::store::testing {
namespace {

constexpr int kBacklog = 10'000;
constexpr std::uint32_t kBatch = 32;
constexpr std::int64_t kFirstCreated = 5'000'000;
constexpr std::int64_t kClaimAt = kFirstCreated + 3 * kBacklog;
constexpr auto kClaimBudget = test::scaled(std::chrono::milliseconds(50));

// The processor time the calling thread has used: what a claim's plan costs, without the waits
// for the disk and the processor that a loaded machine adds to its wall time.
std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// `count` rows of conversation 1 numbered from `first`, created one millisecond apart from
// kFirstCreated + `first` on, each due at its creation; `columns` and `values` add the table's
// own columns (the number is `i`).
std::string fill(std::string_view table, int first, int count, std::string_view state,
                 std::string_view columns, std::string_view values) {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT {1} UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {2})\n"
      "INSERT INTO {0}(client_event_id, conversation_id, state, next_attempt_at_ms,"
      " created_at_ms, {4})\n"
      "SELECT printf('e0000000-0000-4000-8000-%012d', i), '{3}', '{6}', {7} + i, {7} + i, {5}"
      " FROM n;\n",
      table, first, first + count, conversation_id(1).to_string(), columns, values, state,
      kFirstCreated);
}

// The sender's own copy of every message, as the enqueues store it.
std::string own_copies() {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {})\n"
      "INSERT INTO decrypted_messages(client_event_id, content_kind, plaintext)\n"
      "SELECT printf('e0000000-0000-4000-8000-%012d', i), 'text', x'01' FROM n;\n",
      3 * kBacklog);
}

const std::string kTextColumns = "content_kind, plaintext";
const std::string kTextValues = "'text', x'01'";
const std::string kEventColumns = "event_kind, ciphertext";
const std::string kEventValues = "'m.olm.v2.outbox', x'01'";

struct Queue {
  std::string name;
  std::string_view table;
  // Fills the backlog: kBacklog ready rows from number kBacklog on, and what else the queue's
  // rule must look past.
  std::string backlog;
  // Claims up to kBatch rows and returns their numbers.
  std::function<Result<std::vector<int>>(const LocalStore&)> claim;
  // Whether a batch in flight holds the rows behind it back.
  bool keeps_order;
};

template <class Item>
Result<std::vector<int>> numbers_of(Result<std::vector<Item>> items) {
  if (!items) return std::unexpected(items.error());
  std::vector<int> numbers;
  for (const Item& item : *items) {
    numbers.push_back(std::stoi(item.client_event_id.to_string().substr(24)));
  }
  return numbers;
}

std::vector<Queue> queues() {
  return {
      {"texts", kPendingPlaintextTable,
       fill(kPendingPlaintextTable, kBacklog, kBacklog, "pending", kTextColumns, kTextValues),
       [](const LocalStore& store) {
         return numbers_of(claim_pending_plaintexts(store, kClaimAt, kBatch));
       },
       true},
      // Behind a history as long as the backlog, with as many texts after it still to encrypt.
      {"events", kOutboxTable,
       fill(kOutboxTable, 0, kBacklog, "sent", kEventColumns, kEventValues) +
           fill(kOutboxTable, kBacklog, kBacklog, "pending", kEventColumns, kEventValues) +
           fill(kPendingPlaintextTable, 2 * kBacklog, kBacklog, "pending", kTextColumns,
                kTextValues),
       [](const LocalStore& store) {
         return numbers_of(claim_outbox_batch(store, kClaimAt, kBatch));
       },
       true},
      {"uploads", kPendingUploadTable,
       fill(kPendingUploadTable, kBacklog, kBacklog, "pending",
            "content_kind, staged_path, file_name, mime, preview_body",
            "'attachment', '/staged', 'file.bin', 'application/octet-stream', x'01'"),
       [](const LocalStore& store) {
         return numbers_of(claim_pending_uploads(store, kClaimAt, kBatch));
       },
       false},
  };
}

std::vector<int> numbers_from(int first, int count) {
  std::vector<int> numbers;
  for (int n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

class StoreQueueClaimCost : public StoreTest, public ::testing::WithParamInterface<Queue> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    execute(store_.path, "BEGIN;\n" + own_copies() + GetParam().backlog + "COMMIT;");
  }

  // The claim's numbers and its shortest processor time over `runs` claims; `between` runs before each
  // claim after the first.
  std::pair<std::vector<int>, std::chrono::nanoseconds> timed_claim(
      int runs = 3, const std::string& between = "") {
    std::vector<int> numbers;
    auto fastest = std::chrono::nanoseconds::max();
    for (int run = 0; run < runs; ++run) {
      if (run > 0 && !between.empty()) execute(store_.path, between);
      const auto start = thread_time();
      auto claimed = GetParam().claim(store_);
      fastest = std::min(fastest, thread_time() - start);
      EXPECT_TRUE(claimed) << error_text(claimed);
      numbers = claimed.value_or(std::vector<int>{});
    }
    return {numbers, fastest};
  }

  LocalStore store_;
};

TEST_P(StoreQueueClaimCost, ThePlanWalksTheClaimOrderAndSearchesEveryOtherRow) {
  const std::string table(GetParam().table);
  const Rows plan = query(store_.path, "EXPLAIN QUERY PLAN " + claim_selection_sql(table).value());
  ASSERT_FALSE(plan.empty());
  std::string steps;
  for (const auto& step : plan) steps += step.back() + "\n";
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  EXPECT_EQ(plan.front().back(),
            fmt::format("SEARCH q USING INDEX {}_claim_order (state=?)",
                        table == kPendingPlaintextTable ? "pending_plaintext"
                        : table == kPendingUploadTable  ? "pending_upload"
                                                        : "outbox"))
      << steps;
  // Every row that could hold the walked one back is found by an index search.
  for (const auto& step : plan) {
    const std::string& detail = step.back();
    if (detail.starts_with("SCAN") || detail.starts_with("SEARCH")) {
      EXPECT_TRUE(detail.starts_with("SEARCH")) << steps;
    }
  }
}

TEST_P(StoreQueueClaimCost, AClaimCostsItsBatchNotTheBacklog) {
  const auto [first, first_time] = timed_claim(
      3, fmt::format("UPDATE {} SET state = 'pending', lease_until_ms = NULL"
                     " WHERE state = 'in_flight'",
                     GetParam().table));
  EXPECT_EQ(first, numbers_from(kBacklog, kBatch));
  EXPECT_LT(first_time, kClaimBudget);

  // With that batch in flight, the rows behind it wait (uploads keep no order).
  const auto [behind, behind_time] =
      timed_claim(3, GetParam().keeps_order
                         ? ""
                         : fmt::format("UPDATE {} SET state = 'pending', lease_until_ms = NULL"
                                       " WHERE client_event_id > '{}'",
                                       GetParam().table, event_id(kBacklog + 31).to_string()));
  EXPECT_EQ(behind, GetParam().keeps_order ? std::vector<int>{}
                                           : numbers_from(kBacklog + kBatch, kBatch));
  EXPECT_LT(behind_time, kClaimBudget);

  // Once the first batch is gone, the next one follows it.
  execute(store_.path, fmt::format("DELETE FROM {} WHERE client_event_id BETWEEN '{}' AND '{}'",
                                   GetParam().table, event_id(kBacklog).to_string(),
                                   event_id(kBacklog + 31).to_string()));
  if (!GetParam().keeps_order) {
    execute(store_.path, fmt::format("UPDATE {} SET state = 'pending', lease_until_ms = NULL"
                                     " WHERE state = 'in_flight'",
                                     GetParam().table));
  }
  const auto [next, next_time] = timed_claim(1);
  EXPECT_EQ(next, numbers_from(kBacklog + kBatch, kBatch));
  EXPECT_LT(next_time, kClaimBudget);
}

INSTANTIATE_TEST_SUITE_P(Queues, StoreQueueClaimCost, ::testing::ValuesIn(queues()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zb::store::testing
