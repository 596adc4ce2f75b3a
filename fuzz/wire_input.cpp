/*
 * Gives the input to every entry of the wire tool's catalogue and requires the text that an entry
 * writes to be a fixed point, decoding to itself.
 */
#include "wire_input.hpp"

#include <string_view>

#include "catalogue.hpp"

namespace zb::fuzz {

std::optional<std::string> check_wire_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : wire_tool::catalogue()) {
    const auto first = entry.decode(text);
    // A record that refuses the input, or has no written form to offer, has nothing to test. The
    // input itself may differ from the written form.
    if (!first.ok || !first.written_back) continue;
    // What a writer produced must read back, and write the same bytes again.
    const auto second = entry.decode(first.text);
    if (!second.ok) {
      return std::string(entry.name) + ": written form " + first.text +
             " does not read back: " + second.text;
    }
    if (second.text != first.text) {
      return std::string(entry.name) + ": written form " + first.text + " reads back as " +
             second.text;
    }
  }
  return std::nullopt;
}

}  // namespace zb::fuzz
