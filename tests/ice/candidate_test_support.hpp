#pragma once

// Building candidates in tests: on a virtual clock and a seeded random source, with the
// failure shown when a construction that should succeed does not.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "candidate/candidate.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::test {

struct CandidateFixture {
  VirtualClock clock;
  SeededRandom random{7};
  CandidateContext context{&clock, &random};

  static CandidateParams params(std::string network, std::string address, std::uint16_t port,
                                std::uint16_t component = 1) {
    CandidateParams params;
    params.network_text = std::move(network);
    params.address = std::move(address);
    params.port = port;
    params.component = component;
    return params;
  }
};

template <class T>
T value_of(IceResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

}  // namespace zb::ice::test
