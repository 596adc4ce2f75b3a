// Fuzz entry for the device-trust binary readers and the manual link code parser. A plain
// program that reads each file named on the command line (or standard input), so that a
// coverage-guided fuzzer in file mode, or a replay of a saved input, can drive it. A violated
// property aborts, so that the fuzzer records the input.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "trust_input.hpp"

namespace {

void run(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (const auto& violation :
       {zb::fuzz::check_trust_input(data, bytes.size()), zb::fuzz::check_link_code_input(data, bytes.size())}) {
    if (violation) {
      std::fprintf(stderr, "property violated: %s\n", violation->c_str());
      std::abort();
    }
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
