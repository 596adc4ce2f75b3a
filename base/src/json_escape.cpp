/*
 * Writes text as quoted JSON strings, copying each run that needs no escape in one piece. The scan
 * tests eight bytes at a time, then single bytes to find the exact place or finish the tail. The
 * writer alternates between such a run and one escaped byte; bytes from 0x80 up are copied
 * unchanged.
 */
#include "zb/base/json_escape.hpp"

#include <cstdint>
#include <cstring>

#include "zb/base/json_plain_run.hpp"

namespace zb {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Whether some byte of `word` is below `limit` (at most 0x80); exact as a whole, though the
// flags of single bytes after a hit may be wrong.
constexpr std::uint64_t some_byte_below(std::uint64_t word, std::uint64_t limit) {
  // A byte below the limit borrows and gets its high bit set; `~word` drops bytes that had it set
  // before. With limit 0x20, a lone 0x1F gives 0xFF and is flagged, 0x20 gives 0 and is not.
  return (word - kEveryByte * limit) & ~word & kHighBits;
}
constexpr std::uint64_t some_byte_is(std::uint64_t word, unsigned char byte) {
  // XOR turns a matching byte into zero, the one value below 1.
  return some_byte_below(word ^ (kEveryByte * byte), 1);
}

bool ends_plain_run(unsigned char c, bool stop_at_non_ascii) {
  return c < 0x20 || c == '"' || c == '\\' || (stop_at_non_ascii && c >= 0x80);
}

}  // namespace

std::size_t json_plain_run_end(std::string_view text, std::size_t from, bool stop_at_non_ascii) {
  const std::uint64_t non_ascii = stop_at_non_ascii ? kHighBits : 0;
  std::size_t at = from;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((some_byte_below(word, 0x20) | some_byte_is(word, '"') | some_byte_is(word, '\\') |
         (word & non_ascii)) != 0) {
      break;  // the byte is found one at a time below
    }
  }
  while (at < text.size() &&
         !ends_plain_run(static_cast<unsigned char>(text[at]), stop_at_non_ascii)) {
    ++at;
  }
  return at;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  // `run` marks the first byte not yet written. For a"b the scan stops at 1, a and the escaped
  // quote go out, `run` becomes 2, and b is left for the append after the loop.
  for (std::size_t i = json_plain_run_end(text, 0, false); i < text.size();
       i = json_plain_run_end(text, run, false)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace zb
