#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ice_error.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

// Lower-case a to z, then upper-case A to Z.
inline constexpr std::string_view ALPHABET_LETTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The letters, the digits 0 to 9, then "/" and "+".
inline constexpr std::string_view ALPHABET_CANDIDATE_ID =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
inline constexpr std::string_view kCandidateIdPrefix = "candidate:";

inline constexpr std::string_view kEmptyAlphabet = "cannot sample empty range";

// `n` bytes, each drawn independently and uniformly from `alphabet` through `random` (the
// program passes zb::SystemRandom, tests a seeded source). For `n` 0 the empty text, whatever
// the alphabet; an empty alphabet with `n` above 0 is the error kEmptyAlphabet (an Other).
IceResult<std::string> generate_random_string(RandomSource& random, std::size_t n,
                                              std::string_view alphabet);

// 16 letters: the local username fragment when none is configured.
std::string generate_local_ufrag(RandomSource& random);
// 32 letters: the local password when none is configured.
std::string generate_local_pwd(RandomSource& random);
// "candidate:" and 32 characters of ALPHABET_CANDIDATE_ID, 42 in all.
std::string generate_candidate_id(RandomSource& random);
// generate_random_string, for the identifiers of the layer above the agent.
IceResult<std::string> random_string_from_charset(RandomSource& random, std::size_t n,
                                                  std::string_view alphabet);

}  // namespace zb::ice
