/*
 * Helpers that drive the devserver's update test hooks over HTTP. Manifests and packages both go
 * out through post_hook, which turns a failed request and any status but 200 into an error, so a
 * caller has one Status to check. sha256_of gives a digest as hex text, the form a manifest can
 * carry.
 */
#include "program/update_channel.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "devserver/devserver_api.hpp"

namespace zb::test {

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0A becomes "0a", so the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status post_hook(const DevserverProcess& server, const std::string& path_and_query,
                 std::string body) {
  const auto reply = post(server, path_and_query, std::move(body));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return fail(fmt::format("{} answered {}: {}", path_and_query, reply->status, reply->body));
  }
  return {};
}

Status publish_manifest(const DevserverProcess& server, std::string_view version,
                        std::string_view url, std::string_view sha256) {
  return post_hook(
      server, "/test-hooks/update/manifest",
      fmt::format(R"({{"version":"{}","installerUrl":"{}","sha256":"{}"}})", version, url, sha256));
}

Status publish_package(const DevserverProcess& server, std::string_view name, std::string bytes,
                       std::string_view extra) {
  std::string query_name(name);
  // A "+" of the query would read as a blank.
  for (std::size_t at = query_name.find('+'); at != std::string::npos;
       at = query_name.find('+', at)) {
    // The replacement holds no "+", so searching on from the same place comes to an end: "a+b"
    // becomes "a%2Bb".
    query_name.replace(at, 1, "%2B");
  }
  return post_hook(server, fmt::format("/test-hooks/update/package?name={}{}", query_name, extra),
                   std::move(bytes));
}

}  // namespace zb::test
