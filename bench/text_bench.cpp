// Rendering a page of 10,000 message bodies of about 200 bytes each (target: at least 20,000
// bodies a second), and repairing a 100-character conversation preview that needs no repair
// (target: under 1 µs).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/text/markdown_html.hpp"
#include "backend/text/mojibake.hpp"

namespace {

// Times two text functions on strings held in memory: the Markdown renderer over the whole set of
// bodies in each iteration, and the mojibake repair over one preview in each. The bodies are built
// before the timed loop, so their construction stays out of the figures. Results pass through
// DoNotOptimize, which keeps the compiler from dropping calls whose output is otherwise unused.
constexpr int kBodies = 10000;

// Bodies like the ones people write: plain sentences, some emphasis, a link, a list, code.
std::vector<std::string> typical_bodies() {
  const std::string shapes[] = {
      "Привет! Сегодня встречаемся в **семь** у входа, не опаздывай. Если что-то изменится, "
      "напиши заранее, пожалуйста, и я предупрежу остальных.",
      "Look at [the release notes](https://example.org/notes/2026#changes) before you update, "
      "the *settings* screen moved and the old shortcut is gone.",
      "List for tomorrow:\n- [x] tickets\n- [ ] charger\n- [ ] snacks for the road\n- "
      "documents, all of them",
      "Run `make check` first, then:\n\n```\ngit push origin main\n```\nand tell me when "
      "the build is green.",
      "> Are you coming?\n\nYes, but only after work — around 19:30. Keep me a seat, "
      "~~please~~ thanks!",
  };
  std::vector<std::string> bodies;
  for (int i = 0; i < kBodies; ++i) {
    // The shapes take turns, 2,000 bodies each, and the number makes every body a different
    // string: body 7 is shape 2, the list, ending in " #7".
    bodies.push_back(shapes[i % std::size(shapes)] + " #" + std::to_string(i));
  }
  return bodies;
}

void RenderMessagePage(benchmark::State& state) {
  const std::vector<std::string> bodies = typical_bodies();
  std::size_t bytes = 0;
  // Counts UTF-8 bytes, so a Cyrillic letter adds two.
  for (const std::string& body : bodies) bytes += body.size();
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      auto rendered = zb::text::render_markdown_html(body);
      benchmark::DoNotOptimize(rendered);
    }
  }
  // One iteration renders the whole page, so 3 iterations count as 30,000 items and the reported
  // item rate reads as bodies a second.
  state.SetItemsProcessed(state.iterations() * kBodies);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(RenderMessagePage)->Unit(benchmark::kMillisecond);

void RepairPreview(benchmark::State& state, const std::string& preview) {
  for (auto _ : state) {
    auto repaired = zb::text::repair_mojibake(preview);
    benchmark::DoNotOptimize(repaired);
  }
}
BENCHMARK_CAPTURE(RepairPreview, ascii,
                  std::string("See you tomorrow at the station, the train leaves at 9:40 and "
                              "we still need the tickets, ok?"));
// Cyrillic letters are non-ASCII, two bytes each, so this case gives the repair multi-byte
// sequences that the ASCII preview lacks.
BENCHMARK_CAPTURE(RepairPreview, cyrillic,
                  std::string("Увидимся завтра на вокзале, поезд в 9:40, а билеты ещё надо "
                              "купить, так что приходи пораньше!"));

}  // namespace

BENCHMARK_MAIN();
