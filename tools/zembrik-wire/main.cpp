// zembrik-wire: looks at server replies and stored texts through the program's own readers.
//
//   zembrik-wire list              names the records it knows
//   zembrik-wire decode RECORD     reads one JSON document from standard input

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "catalogue.hpp"

namespace {

int usage() {
  std::cerr << "usage: zembrik-wire list\n       zembrik-wire decode RECORD < document.json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "list") {
    for (const auto& entry : zb::wire_tool::catalogue()) std::cout << entry.name << '\n';
    return 0;
  }
  if (argc != 3 || std::string_view(argv[1]) != "decode") return usage();
  const auto* entry = zb::wire_tool::find_entry(argv[2]);
  if (entry == nullptr) {
    std::cerr << "unknown record `" << argv[2] << "`; `zembrik-wire list` names the known ones\n";
    return 2;
  }
  const std::string document{std::istreambuf_iterator<char>(std::cin),
                             std::istreambuf_iterator<char>()};
  const auto decoded = entry->decode(document);
  std::cout << decoded.text << '\n';
  return decoded.ok ? 0 : 1;
}
