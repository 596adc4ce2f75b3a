#pragma once

// A devserver with its test hooks for each test, the client's tasks run to their end, and the
// client-side set-up of a device: its local store and its multi-device client.

#include <gtest/gtest.h>

#include <memory>

#include "devserver/devserver_api.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/local_store.hpp"

namespace integration_test {

using namespace zb;
using namespace zb::test;

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "success" : result.error().to_string();
}

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
  }

  template <class T>
  Result<T> run(boost::asio::awaitable<Result<T>> task) {
    net::WorkerRuntime runtime;
    return runtime.run(std::move(task));
  }

  // A local store in the test's folder and the multi-device client of `session`'s device.
  multi_device::MultiDeviceClient client_of(const MintedSession& session) {
    auto store = store::open_local_store(folder.path() / (session.device_id.to_string() + ".db"));
    EXPECT_TRUE(store) << outcome(store);
    auto client = multi_device::new_multi_device_client(store ? *store : store::LocalStore{},
                                                        server->origin(), session.access_token,
                                                        session.device_id);
    EXPECT_TRUE(client) << outcome(client);
    return client ? std::move(*client) : multi_device::MultiDeviceClient{};
  }

  // How often the server answered `method_and_path` with `status` so far.
  std::size_t answered(std::string_view method_and_path, unsigned status) const {
    const std::string line = fmt::format("{} -> {}", method_and_path, status);
    const std::string log = server->log() + server->output();
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  TempDir folder;
  std::unique_ptr<DevserverProcess> server;
};

inline device_trust::Digest32 digest_from_text(std::string_view text) {
  device_trust::Digest32 digest{};
  auto bytes = base64_decode(text, Base64::url_unpadded);
  EXPECT_TRUE(bytes && bytes->size() == digest.size()) << text;
  if (bytes && bytes->size() == digest.size()) std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace integration_test
