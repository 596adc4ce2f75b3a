#pragma once

// The shared main of the file-driven fuzz programs: each file named on the command line (or
// standard input when none is) goes to `check`; a reported violation is printed and aborts, so
// that a fuzzer in file mode records the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace zb::fuzz {

template <class Check>
int run_fuzz_inputs(int argc, char** argv, Check check) {
  auto run = [&](const std::string& bytes) {
    const auto violation = check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (violation) {
      std::fprintf(stderr, "property violated: %s\n", violation->c_str());
      std::abort();
    }
  };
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

}  // namespace zb::fuzz
