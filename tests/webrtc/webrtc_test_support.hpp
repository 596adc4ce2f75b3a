/*
 * Gives tests repeatable inputs for a negotiation. NegotiationFixture ties candidates to a virtual
 * clock and a seeded random source, puts them into a LocalTransport, and creates a Negotiation
 * from its engine. Errors in this setup are thrown as exceptions, so a test fails at once and need
 * not check each step.
 */
#pragma once

// What the media layer's tests build on: the default media engine, a local transport with
// fixed credentials, fingerprint and candidates, and a negotiation on a seeded random source.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidate/candidate.hpp"
#include "negotiation/negotiation.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc::test {

// Takes the value out of a Result or throws its error text, for setup steps that are expected to
// succeed.
template <class T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

inline MediaEngine default_engine() {
  MediaEngine engine;
  register_default_codecs(engine);
  register_default_interceptors(engine);
  return engine;
}

struct NegotiationFixture {
  VirtualClock clock;
  SeededRandom random{42};
  // Holds pointers to the two members above, so they must be declared before it and live as long
  // as the candidates' context is used.
  ice::CandidateContext context{&clock, &random};
  MediaEngine engine = default_engine();

  std::shared_ptr<ice::Candidate> host(std::string address, std::uint16_t port) {
    ice::HostCandidateParams params;
    params.base.network_text = "udp";
    params.base.address = std::move(address);
    params.base.port = port;
    params.base.component = 1;
    auto candidate = ice::new_host_candidate(std::move(params), context);
    if (!candidate) throw std::runtime_error(candidate.error().message());
    return *candidate;
  }
  std::shared_ptr<ice::Candidate> srflx(std::string address, std::uint16_t port) {
    ice::SrflxCandidateParams params;
    params.base.network_text = "udp";
    params.base.address = std::move(address);
    params.base.port = port;
    params.base.component = 1;
    params.rel_addr = "10.0.0.2";
    params.rel_port = 40000;
    auto candidate = ice::new_server_reflexive_candidate(std::move(params), context);
    if (!candidate) throw std::runtime_error(candidate.error().message());
    return *candidate;
  }

  // Credentials of the lengths the agent generates, the fingerprint of a fixed certificate.
  LocalTransport local(bool gathering_complete = true) {
    // One host and one server reflexive candidate, both made anew at each call.
    return {"localUfragLocalU",
            "localPasswordLocalPasswordLocalP",
            sha256_fingerprint(std::vector<std::uint8_t>{0x30, 0x82, 0x01, 0x0a}),
            {host("192.0.2.1", 5000), srflx("198.51.100.1", 6000)},
            gathering_complete};
  }

  // Draws from a source of its own and not from `random`, so candidates made earlier do not change
  // the result; the same seed gives the same draws.
  Negotiation negotiation(std::uint64_t seed = 42) {
    SeededRandom seeded(seed);
    return value_of(Negotiation::create(engine, LocalAudioTrack{}, seeded));
  }
};

}  // namespace zb::webrtc::test
