// Reading a 1 MiB sync page of 2,000 events into typed records, against a generic DOM parse
// of the same text; and writing 2,000 attachment records.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "zb/base/base64.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/sync.hpp"

namespace {

// The page builder, the count check in the typed read and the record writer share this number, so
// changing it keeps them in step.
constexpr int kEvents = 2000;

// Gives repeatable text in the 8-4-4-4-12 shape of a UUID, with the 4 and the 8 fixed at the head
// of the third and fourth groups. The products are unsigned and wrap instead of overflowing. Seed
// 0 with salt 1 gives 00000000-0001-4000-8001-000000000001: 36 characters, which fit `text` with
// their terminator.
std::string uuid_text(int seed, int salt) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012x", seed * 2654435761u, salt,
                seed & 0xFFF, salt & 0xFFF, seed * 40503u + static_cast<unsigned>(salt));
  return text;
}

// A page of the size the server sends: about 1 MiB for 2,000 events.
const std::string& sync_page() {
  // Built once, on the first call, so both read benchmarks work on the same bytes and the building
  // stays out of their timed loops.
  static const std::string page = [] {
    std::string text = R"({"events":[)";
    zb::Bytes payload(330);
    for (int i = 0; i < kEvents; ++i) {
      for (std::size_t b = 0; b < payload.size(); ++b) {
        // The cast keeps the low byte. Event 0 starts 0, 31, 62 and event 1 starts 1, 32, 63, so
        // neighbouring events carry different ciphertext. The 330 bytes become 440 base64
        // characters.
        payload[b] = static_cast<std::uint8_t>(b * 31 + static_cast<std::size_t>(i));
      }
      if (i > 0) text += ',';
      text += R"({"server_sequence":)" + std::to_string(100000 + i) + R"(,"event_order":)" +
              std::to_string(500000 + i) + R"(,"conversation_id":")" + uuid_text(i % 17, 1) +
              R"(","sender_device_id":")" + uuid_text(i % 5, 2) + R"(","client_event_id":")" +
              uuid_text(i, 3) +
              R"(","event_kind":"message.olm.v1","created_at":"2026-12-15T04:00:00.123456Z",)"
              R"("ciphertext":")" +
              zb::base64_encode(payload, zb::Base64::url_unpadded) + R"("})";
    }
    text += R"(],"next_cursor":"c-2000","has_more":false})";
    return text;
  }();
  return page;
}

void ReadSyncPageTyped(benchmark::State& state) {
  const std::string& page = sync_page();
  for (auto _ : state) {
    auto result = zb::wire::read<zb::wire::SyncV2Response>(page);
    // `result->events` may be touched only after a successful read, hence the order of the two
    // tests. Without the check, a read that fails early would be reported as a fast one.
    if (!result || result->events.size() != kEvents) {
      state.SkipWithError("page did not read");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(ReadSyncPageTyped)->Unit(benchmark::kMillisecond);

void ParseSyncPageDom(benchmark::State& state) {
  const std::string& page = sync_page();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(ParseSyncPageDom)->Unit(benchmark::kMillisecond);

// The records are filled before the loop, so only the writing is timed.
void WriteAttachmentRecords(benchmark::State& state) {
  std::vector<zb::wire::AttachmentContent> records(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    auto& r = records[static_cast<std::size_t>(i)];
    r.version = 1;
    r.file_name = "report-" + std::to_string(i) + ".pdf";
    r.mime = "application/pdf";
    r.plaintext_size = 1000 + static_cast<std::uint64_t>(i);
    r.ciphertext_size = r.plaintext_size + 16;
    r.ciphertext_sha256 = std::string(64, 'a');
    r.key = std::string(43, 'K');
    r.nonce = std::string(32, 'N');
  }
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's buffer, so passes after the first hardly pay for its growth.
    out.clear();
    for (const auto& r : records) out += zb::wire::write_attachment_content(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(WriteAttachmentRecords)->Unit(benchmark::kMicrosecond);

// Prints the typed-read to DOM-parse ratio after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Both benchmarks are registered in milliseconds, so the two times can be divided without
      // conversion.
      if (run.run_name.function_name == "ReadSyncPageTyped") typed_ = run.GetAdjustedRealTime();
      if (run.run_name.function_name == "ParseSyncPageDom") dom_ = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark left out by a filter leaves its time at 0; then no ratio is printed and nothing
    // is divided by zero. Times of 3 and 6 print 0.50.
    if (typed_ > 0 && dom_ > 0) {
      std::printf("typed read / DOM parse time ratio: %.2f (target: at most 1.00)\n", typed_ / dom_);
    }
  }

 private:
  double typed_ = 0;
  double dom_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This first call to sync_page() builds the page before any benchmark runs.
  std::printf("sync page: %zu bytes, %d events\n", sync_page().size(), kEvents);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
