/*
 * Decodes the input as a DNS message, checks the names it accepted, then encodes and decodes the
 * message once more and compares questions and answers in order. The comparison is on decoded
 * fields, not on bytes, so the encoder may lay a message out differently from the input.
 */
#include "mdns_input.hpp"

#include <span>
#include <string_view>

#include "mdns/dns_message.hpp"

namespace zb::fuzz {
namespace {

std::optional<std::string> check_name(std::string_view name) {
  // Starts at 1 for the zero byte that ends a name on the wire; each label adds a length byte and
  // its text. "a.local" comes to 1 + (1 + 1) + (1 + 5) = 9.
  std::size_t wire_length = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::size_t label = dot == std::string_view::npos ? name.size() : dot;
    // A leading dot or two dots in a row give an empty label. One trailing dot passes, since
    // nothing is left after it and the loop ends.
    if (label == 0 || label > ice::mdns::kMaxLabelLength) return "a label of an impossible length";
    wire_length += 1 + label;
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  if (wire_length > ice::mdns::kMaxNameWireLength) return "a name longer than 255 bytes";
  return std::nullopt;
}

bool same_question(const ice::mdns::DnsQuestion& a, const ice::mdns::DnsQuestion& b) {
  return a.name == b.name && a.type == b.type && a.klass == b.klass;
}

bool same_record(const ice::mdns::DnsRecord& a, const ice::mdns::DnsRecord& b) {
  return a.name == b.name && a.type == b.type && a.klass == b.klass && a.ttl == b.ttl &&
         a.data == b.data;
}

}  // namespace

std::optional<std::string> check_mdns_input(const std::uint8_t* data, std::size_t size) {
  const auto message = ice::mdns::decode_dns_message(std::span(data, size));
  if (!message) return std::nullopt;
  for (const auto& question : message->questions) {
    if (auto violation = check_name(question.name)) return violation;
  }
  for (const auto& record : message->answers) {
    if (auto violation = check_name(record.name)) return violation;
  }
  const auto written = ice::mdns::encode_dns_message(*message);
  if (!written) return "an accepted message cannot be written: " + written.error().to_string();
  const auto back = ice::mdns::decode_dns_message(*written);
  if (!back) return "the written message is refused: " + back.error().to_string();
  // The loops below index both messages by one position, so equal counts have to be settled first.
  if (back->questions.size() != message->questions.size() ||
      back->answers.size() != message->answers.size()) {
    return "the written message has other counts";
  }
  for (std::size_t k = 0; k < back->questions.size(); ++k) {
    if (!same_question(back->questions[k], message->questions[k])) {
      return "a question reads differently after writing";
    }
  }
  for (std::size_t k = 0; k < back->answers.size(); ++k) {
    if (!same_record(back->answers[k], message->answers[k])) {
      return "a record reads differently after writing";
    }
  }
  return std::nullopt;
}

}  // namespace zb::fuzz
