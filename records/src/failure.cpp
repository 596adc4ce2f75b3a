/*
 * Renders a read failure as text, adding line and column when known, and turns it into an Error
 * with optional context.
 */
#include "zb/wire/failure.hpp"

#include <fmt/format.h>

namespace zb::wire {

std::string ReadFailure::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Error ReadFailure::to_error(std::string_view context) const {
  Error error(to_string());
  if (!context.empty()) error.wrap(std::string(context));
  return error;
}

}  // namespace zb::wire
