/*
 * Converts a conversation's scroll position between its stored text and the values the list needs.
 * Reading accepts three forms and replaces each unusable member by its default, so one bad member
 * does not discard the others. Writing produces only the object form.
 */
#include "backend/conversations/saved_position.hpp"

#include <algorithm>
#include <cmath>

#include "zb/store/client_metadata.hpp"
#include "zb/wire/json_writer.hpp"
#include "zb/wire/value.hpp"

namespace zb::backend {
namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kEventLimit = 500;
constexpr std::uint64_t kLargestLimit = 10000;

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0; }

// A JSON number arrives as one of three types, so 12, -12 and 12.5 each need their own branch.
double offset_member(const wire::Value* member) {
  if (member == nullptr) return 0;
  if (const auto* value = member->get_if<std::uint64_t>()) return static_cast<double>(*value);
  if (const auto* value = member->get_if<wire::Value::Negative>()) {
    return static_cast<double>(value->value);
  }
  if (const auto* value = member->get_if<double>()) return finite_or_zero(*value);
  return 0;
}

std::uint64_t limit_member(const wire::Value* member) {
  const auto* value = member == nullptr ? nullptr : member->get_if<std::uint64_t>();
  // Out-of-range limits are pulled to the nearest bound: 20 becomes 50 and 20000 becomes 10000. A
  // negative, fractional or missing limit becomes 50.
  return value == nullptr ? kDefaultLimit : std::clamp(*value, kDefaultLimit, kLargestLimit);
}

std::optional<Uuid> id_member(const wire::Value* member) {
  const auto* text = member == nullptr ? nullptr : member->get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  auto id = Uuid::parse(*text);
  return id ? std::optional<Uuid>(*id) : std::nullopt;
}

}  // namespace

SavedPosition parse_saved_position(std::optional<std::string_view> stored) {
  if (!stored || *stored == kSavedAtEnd) return {};
  // A bare id is tried before the JSON parser, which would reject it as unquoted text. It carries
  // no limit of its own and gets kEventLimit.
  if (auto event = Uuid::parse(*stored)) return {0, *event, kEventLimit};
  const auto parsed = wire::parse_value(*stored);
  if (!parsed || !parsed->is<wire::Value::Object>()) return {};
  return {offset_member(parsed->find("offset")), id_member(parsed->find("id")),
          limit_member(parsed->find("limit"))};
}

std::string saved_position_text(const Uuid& target, std::uint64_t page_limit, double offset) {
  std::string text;
  wire::JsonWriter writer(text);
  writer.raw('{');
  writer.key("id");
  writer.string(target.to_string());
  writer.raw(',');
  writer.key("limit");
  writer.unsigned_int(page_limit);
  writer.raw(',');
  writer.key("offset");
  // JSON has no form for NaN or infinity, so a non-finite offset is written as 0 to keep the text
  // readable by parse_saved_position.
  writer.floating(finite_or_zero(offset));
  writer.raw('}');
  return text;
}

std::string saved_position_key(const Uuid& conversation_id) {
  return std::string(kSavedPositionKeyPrefix) + conversation_id.to_string();
}

SavedPosition load_saved_position(const store::LocalStore& store, const Uuid& conversation_id) {
  auto stored = store::get_client_metadata(store, saved_position_key(conversation_id));
  // Two layers are undone here: the outer one tells whether the read worked, the inner one whether
  // a value was stored.
  return parse_saved_position(stored ? *stored : std::nullopt);
}

}  // namespace zb::backend
