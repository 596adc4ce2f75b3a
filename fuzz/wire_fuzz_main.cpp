// Fuzz entry for the wire readers. Built as a plain program that reads each file named on the
// command line (or standard input), so that a coverage-guided fuzzer in file mode, or a replay
// of a saved crash, can drive it.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "wire_input.hpp"

namespace {

void run(const std::string& bytes) {
  const auto violation =
      zb::fuzz::check_wire_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (violation) {
    std::cerr << "property violated: " << *violation << '\n';
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    run(std::string{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()});
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::cerr << "cannot open " << argv[i] << '\n';
      return 2;
    }
    run(std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
  }
  return 0;
}
