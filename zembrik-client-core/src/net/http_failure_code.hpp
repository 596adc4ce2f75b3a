#pragma once

#include <optional>
#include <utility>

#include "zb/base/error.hpp"
#include "zb/net/http.hpp"

namespace zb::net::detail {

// The domain of the codes that `http_failure` reads back.
inline constexpr std::string_view kHttpFailureDomain = "zb.net.http";

// Marks an error of the HTTP exchange with its kind and, once the response's head has arrived,
// its status (kept as the code's detail; statuses are never 0).
inline Error with_failure(Error error, HttpFailure kind, std::optional<unsigned> status = {}) {
  return std::move(error).set_code(
      {kHttpFailureDomain, static_cast<int>(kind), status.value_or(0)});
}

}  // namespace zb::net::detail
