/*
 * Renders every row to text once, then hashes each row's text with that of its neighbours into a
 * stamp, and writes stamp and event id as one JSON array. A change in one row therefore changes up
 * to three stamps: its own and those of the rows beside it.
 */
#include "backend/message_row_keys.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "zb/wire/json_writer.hpp"

namespace zb::backend {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void add(EVP_MD_CTX* context, std::string_view label, std::string_view text) {
  EVP_DigestUpdate(context, label.data(), label.size());
  EVP_DigestUpdate(context, text.data(), text.size());
  // The length of 1 keeps the literal's terminating zero out of the hash.
  EVP_DigestUpdate(context, "\n", 1);
}

// The row's own rendering and those of its neighbours, each under its own label so that no
// two different neighbourhoods hash the same text.
std::string content_stamp(EVP_MD_CTX* context, const std::vector<std::string>& renderings,
                          std::size_t row) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Starting again discards the state of the row before, so one context can serve all rows in
  // turn.
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  if (row > 0) add(context, "previous ", renderings[row - 1]);
  add(context, "row ", renderings[row]);
  if (row + 1 < renderings.size()) add(context, "next ", renderings[row + 1]);
  EVP_DigestFinal_ex(context, digest.data(), &length);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  // High half first: the byte 0x3A becomes "3a", and the 32 bytes of SHA-256 make 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string message_row_keys(std::span<const wire::LocalMessage> rows) {
  std::vector<std::string> renderings;
  // Rendered in full before the first stamp, since row i also needs the text of row i + 1.
  renderings.reserve(rows.size());
  for (const wire::LocalMessage& row : rows)
    renderings.push_back(wire::local_message_debug_text(row));
  const DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string out;
  wire::JsonWriter writer(out);
  writer.raw('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) writer.raw(',');
    writer.raw('{');
    writer.key("contentStamp");
    writer.string(content_stamp(context.get(), renderings, i));
    writer.raw(',');
    writer.key("eventId");
    writer.string(rows[i].client_event_id.to_string());
    writer.raw('}');
  }
  writer.raw(']');
  return out;
}

}  // namespace zb::backend
