#include "wire_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "catalogue.hpp"

namespace zb::fuzz {
namespace {

[[noreturn]] void violated(std::string_view entry, std::string_view what) {
  std::fprintf(stderr, "property violated for %.*s: %.*s\n", static_cast<int>(entry.size()),
               entry.data(), static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

void check_wire_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : wire_tool::catalogue()) {
    const auto first = entry.decode(text);
    if (!first.ok || !first.written_back) continue;
    // What a writer produced must read back, and write the same bytes again.
    const auto second = entry.decode(first.text);
    if (!second.ok) violated(entry.name, "written form does not read back: " + second.text);
    if (second.text != first.text) violated(entry.name, "written form is not stable");
  }
}

}  // namespace zb::fuzz
