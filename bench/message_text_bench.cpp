// The text of the message list: the background rendering of a page of 10,000 "text" rows, and
// each text reader of ChatBackend on the interface thread over rows that have their rendering.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QtCore/QCoreApplication>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "backend/messages/markdown_cache.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t kPageRows = 10'000;
constexpr std::int64_t kFirstMs = 1'797'328'800'000;  // 2026-12-15T10:00:00Z

// Bodies as people write them: plain sentences, emphasis, links, lists and code.
constexpr std::array<const char*, 5> kBodies = {
    "Сообщение {} о погоде, планах на выходные и прочем",
    "**Важно:** встреча {} перенесена, подробности _здесь_: https://example.org/meet/{}",
    "- хлеб\n- молоко {}\n- [x] сыр\n- [ ] яблоки",
    "Вот команда {}:\n\n```\nzembrik --version\n```\nи `ещё одна`",
    "> цитата {}\n\nответ с [ссылкой](https://example.org/{}) и ~~зачёркнутым~~",
};

// Row i takes body i % 5, so the five kinds are spread evenly: row 7 gets the list.
std::vector<zb::wire::LocalMessage> text_rows(std::size_t count) {
  std::vector<zb::wire::LocalMessage> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].client_event_id =
        zb::Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", i)).value();
    // fmt::runtime is needed because the format text is picked at run time. The index is passed
    // twice since two of the bodies have two placeholders; fmt ignores the surplus argument for
    // the others.
    rows[i].body = fmt::format(fmt::runtime(kBodies[i % kBodies.size()]), i, i);
    rows[i].content_kind = "text";
    // One minute apart, so the page covers several days: row 9,999 lies 6 days, 22 hours and 39
    // minutes after the first.
    rows[i].created_at_ms = kFirstMs + static_cast<std::int64_t>(i) * 60'000;
  }
  return rows;
}

void BM_RenderPage(benchmark::State& state) {
  const auto rows = text_rows(kPageRows);
  for (auto _ : state) benchmark::DoNotOptimize(zb::backend::render_markdown_cache(rows));
  state.SetLabel(fmt::format("{} rows", kPageRows));
}

void BM_TextReader(benchmark::State& state) {
  // Declared before the backend, so it is destroyed after it and the folder exists for as long as
  // the backend does.
  const zb::test::TempDir folder;
  const zb::test::ScopedEnv local_app_data("LOCALAPPDATA", folder.path().string());
  ChatBackend backend;
  zb::bridge::ChatBackendState& held = backend.backend_state();
  // The rows are put straight into the backend's state without a store. The cache has to be
  // rendered from these same rows, and doing it here keeps the rendering out of the timed readers.
  held.message_rows = text_rows(kPageRows);
  held.markdown_cache = zb::backend::render_markdown_cache(held.message_rows);
  // The order has to match the cases of the switch below, or a result gets the wrong label.
  constexpr std::array<const char*, 6> kReaders = {"message_markdown_html",   "message_plain_text",
                                                   "message_markdown_source", "message_time",
                                                   "message_day_label",       "is_safe_external_link"};
  const auto reader = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kReaders[reader]);
  const QString link = QStringLiteral("https://example.org/meet/42");
  std::int32_t index = 0;
  for (auto _ : state) {
    switch (reader) {
      case 0: benchmark::DoNotOptimize(backend.message_markdown_html(index)); break;
      case 1: benchmark::DoNotOptimize(backend.message_plain_text(index)); break;
      case 2: benchmark::DoNotOptimize(backend.message_markdown_source(index)); break;
      case 3: benchmark::DoNotOptimize(backend.message_time(index)); break;
      case 4: benchmark::DoNotOptimize(backend.message_day_label(index)); break;
      default: benchmark::DoNotOptimize(backend.is_safe_external_link(link)); break;
    }
    // Moves to the next row and wraps from 9,999 to 0, so that a reader meets all five kinds of
    // body instead of one row over and over. The link reader ignores the index.
    index = (index + 1) % static_cast<std::int32_t>(kPageRows);
  }
}

BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond)->UseRealTime();
// One run per entry of kReaders; an argument above 5 would read past the end of that array.
BENCHMARK(BM_TextReader)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Has to come before the benchmarks run, since BM_TextReader creates a ChatBackend.
  zb::bridge::install_backend_environment(
      zb::test::test_environment(std::make_shared<zb::test::MemoryCredentialStore>()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
