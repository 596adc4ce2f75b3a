#include "zb/net/api_client.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zb::net {
namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

std::string utf8(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += char(code_point);
  } else if (code_point < 0x800) {
    out += char(0xC0 | (code_point >> 6));
    out += char(0x80 | (code_point & 0x3F));
  } else {
    out += char(0xE0 | (code_point >> 12));
    out += char(0x80 | ((code_point >> 6) & 0x3F));
    out += char(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Whether the text is a sequence of white-space characters in UTF-8 (the empty text included).
// A valid UTF-8 encoding is unique, so matching the encoded forms decides it; any other byte
// sequence, invalid UTF-8 included, is not white space.
bool only_white_space(std::string_view text) {
  static const std::vector<std::string> encoded = [] {
    std::vector<std::string> out;
    for (const char32_t c : kWhiteSpace) out.push_back(utf8(c));
    return out;
  }();
  while (!text.empty()) {
    const auto match = std::find_if(encoded.begin(), encoded.end(),
                                    [&](const std::string& e) { return text.starts_with(e); });
    if (match == encoded.end()) return false;
    text.remove_prefix(match->size());
  }
  return true;
}

std::string without_trailing_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

Result<std::shared_ptr<HttpClient>> checked_http_client(std::string_view access_token,
                                                        const HttpClientSettings& settings) {
  if (only_white_space(access_token)) return fail("access token cannot be empty");
  return HttpClient::build(settings);
}

}  // namespace

Result<ApiClient> new_api_client(std::filesystem::path db_path, std::string_view origin,
                                 std::string access_token, const Uuid& device_id,
                                 const PickleKey& pickle_key) {
  auto http_client = checked_http_client(access_token, kApiClientSettings);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  return ApiClient{std::move(db_path),
                   without_trailing_slashes(origin),
                   std::move(access_token),
                   std::move(*http_client),
                   device_id,
                   pickle_key};
}

Result<QuickApiClient> new_quick_api_client(std::filesystem::path db_path, std::string_view origin,
                                            std::string access_token) {
  auto http_client = checked_http_client(access_token, kQuickApiClientSettings);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  return QuickApiClient{std::move(db_path), without_trailing_slashes(origin),
                        std::move(access_token), std::move(*http_client)};
}

HttpRequest authorized_request(std::string_view origin, std::string_view access_token,
                               HttpMethod method, std::string_view path) {
  HttpRequest request(method, std::string(origin) + std::string(path));
  request.set_bearer_token(access_token);
  return request;
}

}  // namespace zb::net
