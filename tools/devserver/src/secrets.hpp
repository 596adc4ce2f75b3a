#pragma once

// The secrets the server hands out (access and refresh tokens, invitations, link capabilities)
// and the only form in which it keeps them.

#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/random.hpp"

namespace zb::devserver {

// 32 random bytes as unpadded base64url: 43 characters.
std::string new_secret_token(RandomSource& random);

// The SHA-256 of a secret's text, which is what the database stores and looks up.
Bytes secret_hash(std::string_view secret);

}  // namespace zb::devserver
