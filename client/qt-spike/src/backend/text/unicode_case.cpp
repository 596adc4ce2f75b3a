#include "backend/text/unicode_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"

namespace zb::text {

std::string lower_case(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  std::string lowered;
  lowered.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())),
                            sink, nullptr, status);
  // The mapping of well-formed text fails only when memory runs out; the text stays as it was.
  if (U_FAILURE(status)) return valid;
  return lowered;
}

std::string search_form(std::string_view text) {
  return lower_case(trim_unicode_whitespace(text));
}

}  // namespace zb::text
