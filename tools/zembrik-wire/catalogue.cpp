#include "catalogue.hpp"

#include <algorithm>

#include "dump.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire_tool {
namespace {

template <class T>
Decoded failed(const wire::ReadResult<T>& result) {
  return {false, false, result.error().to_string()};
}

// For values with a writer: decode, then write back compactly.
template <class T>
CatalogueEntry written(std::string_view name) {
  return {name, [](std::string_view text) {
            auto result = wire::read<T>(text);
            if (!result) return failed(result);
            return Decoded{true, true, wire::write(*result)};
          }};
}

// For values the program only reads: decode, then dump the fields.
template <class T>
CatalogueEntry dumped(std::string_view name) {
  return {name, [](std::string_view text) {
            auto result = wire::read<T>(text);
            if (!result) return failed(result);
            std::string out;
            dump_value(out, *result);
            return Decoded{true, false, std::move(out)};
          }};
}

std::vector<CatalogueEntry> build() {
  std::vector<CatalogueEntry> entries{
      {"Value",
       [](std::string_view text) {
         auto result = wire::parse_value(text);
         if (!result) return failed(result);
         return Decoded{true, true, wire::write_value(*result)};
       }},
      written<wire::DeviceState>("DeviceState"),
      written<wire::LinkState>("LinkState"),
      written<wire::ConversationKind>("ConversationKind"),
      written<wire::CallControlAction>("CallControlAction"),
      dumped<wire::TimestampValue>("TimestampValue"),
      dumped<wire::DateTime>("Rfc3339Text"),
  };
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = build();
  return entries;
}

const CatalogueEntry* find_entry(std::string_view name) {
  for (const auto& entry : catalogue()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace zb::wire_tool
