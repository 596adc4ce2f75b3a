// The conversation reload on the interface thread: a page of 50 rows among 200 conversations,
// with 1,000 and with 100,000 messages stored in the selected one (the cost should not grow),
// and the time of each store call it makes; then the search for a ringing call offer among
// the newest events, the row keys and the similar-word search over 10,000 rows, and the
// plain row readers. Sending a text on the interface thread (the queue insert and the reload)
// with 100,000 messages stored should stay within one frame (16 ms).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <QtCore/QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/messages/message_row_keys.hpp"
#include "backend/messages/message_rows.hpp"
#include "backend/messages/message_search.hpp"
#include "backend/text/unicode_case.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "zb/store/call_events.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/sync_ingest.hpp"

namespace {

namespace fs = std::filesystem;

// BM_Reload compares the backend's conversation count with this number, so the seeding and that
// check change together.
constexpr int kConversations = 200;
// How many events go into one sync page and one decryption batch. With 100,000 messages the store
// gets 100,199 events: 100 full batches and a last one of 199.
constexpr std::size_t kBatch = 1000;
const zb::Uuid kOwnDevice = zb::Uuid::parse("d0000000-0000-4000-8000-000000000001").value();
const zb::Uuid kPeerDevice = zb::Uuid::parse("d0000000-0000-4000-8000-000000000002").value();

// The tag fills the first eight hex digits and n the last twelve, written in decimal: (0xc0000000,
// 200) gives c0000000-0000-4000-8000-000000000200. Separate tags keep conversation ids and event
// ids apart. n has to lie between 0 and 999,999,999,999, or the text is no longer a UUID and
// value() has nothing to return.
zb::Uuid numbered(std::uint32_t tag, std::int64_t n) {
  return zb::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012d}", tag, n)).value();
}

zb::Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Seeding has no benchmark state to report to, so a failed step is printed with its name and ends
// the process with status 1.
template <class Outcome>
void check(const Outcome& outcome, const char* step) {
  if (!outcome) {
    std::fprintf(stderr, "%s: %s\n", step, outcome.error().to_string().c_str());
    std::exit(1);
  }
}

// A data folder whose store holds 200 conversations with one message each, and `messages` in
// the first one, which is the newest and so the one a start selects.
class SeededProfile {
 public:
  explicit SeededProfile(int messages) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and the
    // folder's name is read back from it.
    std::string pattern = (fs::temp_directory_path() / "zb-rows-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    folder_ = pattern;
    // The benchmarks point LOCALAPPDATA at the folder, so the path below it has to be the one
    // where ChatBackend looks for its store.
    auto opened = zb::store::open_local_store(folder_ / "Zembrik" / "client.sqlite3");
    check(opened, "open store");
    store_ = *opened;
    check(zb::store::save_local_account(store_, {kOwnDevice, kOwnDevice, "bench"}), "account");
    // Held until the constructor returns, because each flush passes it on to
    // save_decryption_batch.
    auto lock = zb::store::CryptoStateLock::acquire();
    check(lock, "lock");
    std::vector<zb::store::CachedEvent> page;
    std::vector<zb::store::DecryptedMessage> batch;
    // One counter supplies the server sequence, the event id and the time of an event, so all
    // three rise together over the whole store.
    std::int64_t sequence = 0;
    // Queues one event and its plain text under the same id in two parallel lists, which are
    // written and emptied together.
    const auto add = [&](const zb::Uuid& conversation, std::string text) {
      ++sequence;
      const zb::Uuid id = numbered(0xe0000000, sequence);
      // The time is the sequence number read as seconds from the start of January 1: event 100,199
      // falls on January 2 at 03:49:59. The day is not carried into the month, so the dates stay
      // valid up to 2,678,399 events.
      page.push_back(
          {static_cast<std::uint64_t>(sequence),
           conversation,
           kPeerDevice,
           id,
           "message.olm.v1",
           zb::Bytes(160, 0x5a),
           {2026, 1, static_cast<int>(1 + sequence / 86400), static_cast<int>(sequence / 3600 % 24),
            static_cast<int>(sequence / 60 % 60), static_cast<int>(sequence % 60), 0, 0}});
      batch.push_back({id, "text", bytes(text)});
      if (page.size() == kBatch) flush(*lock, page, batch);
    };
    // Counts down and leaves out conversation 1, whose messages follow with the highest sequence
    // numbers. That makes it the newest one; seeded with 0 messages it would have no events at
    // all.
    for (int c = kConversations; c >= 2; --c) add(numbered(0xc0000000, c), "привет");
    selected_ = numbered(0xc0000000, 1);
    for (int m = 0; m < messages; ++m) add(selected_, fmt::format("сообщение номер {}", m));
    // Writes the remainder that never filled a batch; when nothing is left, flush returns at once.
    flush(*lock, page, batch);
  }
  ~SeededProfile() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const fs::path& folder() const { return folder_; }
  const zb::store::LocalStore& store() const { return store_; }
  const zb::Uuid& selected() const { return selected_; }

 private:
  // Stores the events first and then the decrypted texts that refer to them by id. Both lists come
  // back empty, ready for add to fill again.
  void flush(const zb::store::CryptoStateLock& lock, std::vector<zb::store::CachedEvent>& page,
             std::vector<zb::store::DecryptedMessage>& batch) {
    if (page.empty()) return;
    check(zb::store::apply_sync_page(store_, page, "cursor"), "sync page");
    check(zb::store::save_decryption_batch(store_, lock, batch, bytes("snapshot")), "batch");
    page.clear();
    batch.clear();
  }

  fs::path folder_;
  zb::store::LocalStore store_;
  zb::Uuid selected_;
};

// Builds a profile the first time its message count is asked for and keeps it until the process
// ends. The library may call a benchmark function several times while it settles on an iteration
// count, and seeding 100,000 messages each time would dominate the run. BM_Reload at 100,000 and
// BM_SendMessage share one profile, so the messages the latter queues stay in it.
const SeededProfile& seeded(int messages) {
  static std::map<int, std::unique_ptr<SeededProfile>> profiles;
  auto& slot = profiles[messages];
  if (!slot) slot = std::make_unique<SeededProfile>(messages);
  return *slot;
}

// The mean time of `call` over 20 runs, in milliseconds.
template <class Call>
double milliseconds_of(Call&& call) {
  constexpr int kRuns = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(call());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         kRuns;
}

// Each call is averaged on its own. The measurements are function arguments, whose order of
// evaluation C++ leaves open, so each one starts its own clock.
void print_store_calls(const SeededProfile& profile, int messages) {
  const auto& store = profile.store();
  std::printf(
      "store calls at %d messages: list_conversations %.3f ms, conversation_message_count "
      "%.3f ms, load_message_page %.3f ms, conversation_peer_device %.3f ms, "
      "list_recent_call_events %.3f ms\n",
      messages,
      milliseconds_of([&] { return zb::store::list_conversations(store, 200).has_value(); }),
      milliseconds_of([&] {
        return zb::store::conversation_message_count(store, profile.selected()).has_value();
      }),
      milliseconds_of([&] {
        return zb::store::load_message_page(store, profile.selected(), kOwnDevice, 50).has_value();
      }),
      milliseconds_of([&] {
        return zb::store::conversation_peer_device(store, profile.selected()).has_value();
      }),
      milliseconds_of([&] { return zb::store::list_recent_call_events(store).has_value(); }));
}

void BM_Reload(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const SeededProfile& profile = seeded(messages);
  ::setenv("LOCALAPPDATA", profile.folder().c_str(), 1);
  // Created after LOCALAPPDATA is set, so that it starts on the seeded profile.
  ChatBackend backend;
  backend.reload_selected_conversation();
  // 50 is the size of a full page, so both message counts, 1,000 and 100,000, have to give the
  // same number here. Without this check an empty or wrong profile would give a fast but
  // meaningless time.
  if (backend.message_count() != 50 || backend.conversation_count() != kConversations) {
    state.SkipWithError("the profile did not load as seeded");
    return;
  }
  for (auto _ : state) backend.reload_selected_conversation();
  // Runs after the timed loop, so it adds nothing to the result. It prints once for each call of
  // this function, which can be more than once per argument.
  print_store_calls(profile, messages);
}

// Stands in for the delivery of a queued text: it uses none of its arguments and finishes without
// waiting for anything.
boost::asio::awaitable<zb::backend::TextDeliveryResult> pass_left_for_later(
    zb::backend::TextChange, zb::backend::TextDeliveryInputs, zb::RandomSource&) {
  co_return zb::backend::MessageDelivered{false};
}

// Each iteration queues one more message in the shared profile. The environment with the replaced
// delivery is installed before the backend is created, and the usual one is put back only after
// the inner block has destroyed that backend.
void BM_SendMessage(benchmark::State& state) {
  const SeededProfile& profile = seeded(100'000);
  ::setenv("LOCALAPPDATA", profile.folder().c_str(), 1);
  // Only the interface thread's share is measured: the delivery pass ends at once.
  auto environment =
      zb::test::test_environment(std::make_shared<zb::test::MemoryCredentialStore>());
  environment.tasks.deliver_text_change = &pass_left_for_later;
  zb::bridge::install_backend_environment(environment);
  {
    ChatBackend backend;
    backend.reload_selected_conversation();
    // Set by hand, since no sign-in runs in this benchmark.
    backend.backend_state().access_token = "bench";
    backend.backend_state().pickle_key = zb::net::PickleKey{};
    for (auto _ : state) {
      if (!backend.send_message(QStringLiteral("сообщение из бенчмарка"))) {
        state.SkipWithError("the message was not queued");
        break;
      }
    }
    // Measured separately after the loop, to show how much of a send is the reload. The lambda
    // returns true because milliseconds_of hands the result to DoNotOptimize and so needs a value.
    const double reload = milliseconds_of([&] {
      backend.reload_selected_conversation();
      return true;
    });
    // The table's time per iteration is the whole send.
    std::printf("send_message at 100000 messages: the reload takes %.3f ms of it (target: "
                "the whole send under 16 ms)\n",
                reload);
  }
  zb::bridge::install_backend_environment(
      zb::test::test_environment(std::make_shared<zb::test::MemoryCredentialStore>()));
}

// Every seeded event is stored as message.olm.v1 with a text body, so this times a search that has
// no call to find.
void BM_RecentCallEvents(benchmark::State& state) {
  const SeededProfile& profile = seeded(1000);
  for (auto _ : state) {
    auto events = zb::store::list_recent_call_events(profile.store());
    benchmark::DoNotOptimize(events);
  }
}

// Builds rows in memory without a store. Each row has its own id, body, time and sequence number;
// ids start at 0 and sequence numbers at 1.
std::vector<zb::wire::LocalMessage> synthetic_rows(std::size_t count) {
  std::vector<zb::wire::LocalMessage> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].client_event_id = numbered(0xe0000000, static_cast<std::int64_t>(i));
    rows[i].sender_device_id = kPeerDevice;
    rows[i].body = fmt::format("Сообщение {} о погоде, планах на выходные и прочем", i);
    rows[i].content_kind = "text";
    rows[i].raw_body = bytes(rows[i].body);
    rows[i].created_at_ms = 1'767'225'600'000 + static_cast<std::int64_t>(i);
    rows[i].server_sequence = i + 1;
  }
  return rows;
}

void BM_RowKeys(benchmark::State& state) {
  const auto rows = synthetic_rows(10'000);
  // Rendered once before the loop, so that only the building of the keys is timed.
  const auto markdown = zb::backend::render_markdown_cache(rows);
  for (auto _ : state) benchmark::DoNotOptimize(zb::backend::message_row_keys(rows, markdown));
}

void BM_FuzzySearch(benchmark::State& state) {
  const auto rows = synthetic_rows(10'000);
  // Both words are misspelled on purpose: the rows contain "погоде" and "выходные", so an exact
  // comparison would not find them. The query is brought into its search form once, while the row
  // bodies are passed as they are.
  const std::string query = zb::text::search_form("погада выхадные");
  for (auto _ : state) {
    std::size_t found = 0;
    // A match adds 1 to the count, and keeping the count stops the compiler from dropping the
    // calls.
    for (const auto& row : rows) found += zb::backend::message_matches_query(row.body, query, true);
    benchmark::DoNotOptimize(found);
  }
}

// The argument picks the reader: 0 for size, 1 for view, 2 for peak. All three get the same photo
// row, and the choice is made inside the loop, so its small cost is part of each result.
void BM_RowReaders(benchmark::State& state) {
  zb::wire::LocalMessage row = synthetic_rows(1).front();
  row.content_kind = "attachment";
  row.raw_body = bytes(R"({"file_name":"photo.jpg","mime":"image/jpeg","size":1536000})");
  const std::string which = state.range(0) == 0 ? "size" : state.range(0) == 1 ? "view" : "peak";
  state.SetLabel(which);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(zb::backend::attachment_size_text(row));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(zb::backend::attachment_view_of(row));
    } else {
      benchmark::DoNotOptimize(zb::backend::voice_peak(&row, 3, 7));
    }
  }
}

// The benchmarks that use the store report wall time, so that waiting for the disk counts too; CPU
// time would leave it out.
BENCHMARK(BM_Reload)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecentCallEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
// From here on the work is done on rows in memory, and the default CPU time is enough.
BENCHMARK(BM_RowKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzySearch)->Unit(benchmark::kMillisecond);
// The range has to match the three choices in BM_RowReaders; a higher argument would time the peak
// reader again.
BENCHMARK(BM_RowReaders)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Installed before any benchmark creates a ChatBackend, with credentials kept in memory.
  zb::bridge::install_backend_environment(
      zb::test::test_environment(std::make_shared<zb::test::MemoryCredentialStore>()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
