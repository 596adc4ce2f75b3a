#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/wire/failure.hpp"

namespace zb::wire_tool {

// What decoding one document as a named record gave: the record written back by its own
// writer (or a plain dump for a record that the program only reads), or the failure.
struct Decoded {
  bool ok = false;
  bool written_back = false;  // `text` is the record's own compact JSON form
  std::string text;
};

struct CatalogueEntry {
  std::string_view name;
  std::function<Decoded(std::string_view document)> decode;
};

// Every record, enumeration and value form that the tool knows, in name order.
const std::vector<CatalogueEntry>& catalogue();
const CatalogueEntry* find_entry(std::string_view name);

}  // namespace zb::wire_tool
