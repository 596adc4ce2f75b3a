#pragma once

// Scripted loopback servers for the multi-device endpoints, and the replies they script.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain_builder.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/local_store.hpp"

namespace md_api_test {

// The tests' clock: 2026-12-15T07:00:00Z.
inline constexpr std::int64_t kNow = 1797318000000;

inline std::string b64(std::span<const std::uint8_t> bytes) {
  return zb::base64_encode(bytes, zb::Base64::url_unpadded);
}

// A whole HTTP/1.1 response with its length (a 204 has none), closing the connection after it.
inline std::string http_response(unsigned status, std::string_view body,
                                 std::string_view content_type = "application/json") {
  if (status == 204) return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  return fmt::format(
      "HTTP/1.1 {} Status\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
}

// The first line of a recorded request, e.g. "GET /v2/account/devices HTTP/1.1".
inline std::string request_line(const std::string& header_block) {
  return header_block.substr(0, header_block.find("\r\n"));
}

inline bool has_header_line(const std::string& header_block, std::string_view line) {
  return header_block.find(fmt::format("\r\n{}\r\n", line)) != std::string::npos;
}

// One test CA for the whole run (making keys is slow), trusted while the process lives, and a
// loopback certificate from it and from an untrusted one.
inline const zb::devserver::KeyedCertificate& loopback_certificate(bool trusted) {
  static zb::test::TestPki pki;
  static const zb::devserver::KeyedCertificate trusted_certificate = pki.loopback();
  static const zb::devserver::KeyedCertificate untrusted_certificate =
      pki.issue({"localhost"}, {"127.0.0.1"}, false);
  return trusted ? trusted_certificate : untrusted_certificate;
}

// A store in a fresh folder, a server that answers every request with `response`, and a
// client of this device with the credential "tok" for it.
class ApiFixture {
 public:
  ApiFixture(std::string response, const zb::Uuid& device_id, bool trusted_certificate = true)
      : server_({loopback_certificate(trusted_certificate), std::move(response)}) {
    auto store = zb::store::open_local_store(folder_.path() / "client.db");
    EXPECT_TRUE(store) << store.error().to_string();
    if (store) store_ = *store;
    auto client = zb::multi_device::new_multi_device_client(
        store_, fmt::format("https://127.0.0.1:{}", server_.port()), "tok", device_id);
    EXPECT_TRUE(client) << client.error().to_string();
    if (client) client_ = std::move(*client);
  }

  const zb::multi_device::MultiDeviceClient& client() const { return client_; }
  const zb::store::LocalStore& store() const { return store_; }
  const zb::test::ScriptedServer& server() const { return server_; }

  template <class T>
  zb::Result<T> run(boost::asio::awaitable<zb::Result<T>> task) {
    zb::net::WorkerRuntime runtime;
    return runtime.run(std::move(task));
  }

 private:
  zb::test::TempDir folder_;
  zb::test::ScriptedServer server_;
  zb::store::LocalStore store_;
  zb::multi_device::MultiDeviceClient client_;
};

}  // namespace md_api_test
