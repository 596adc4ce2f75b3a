// Identity key publication: the identity is created and stored before the first upload, the
// same bundle goes up again after a failed upload, and once the flag is "1" nothing is sent.

#include "delivery_test_support.hpp"
#include "zb/delivery/identity_publication.hpp"
#include "zb/store/client_metadata.hpp"

namespace zb::delivery::testing {
namespace {

class IdentityPublicationTest : public DeliveryTest {
 protected:
  Status publish() { return run(publish_identity_keys(api_client(server_.origin()), random_)); }

  std::optional<std::string> flag() {
    return store::get_client_metadata(store_, kIdentityPublishedKey).value();
  }

  // The upload body written out by hand: the bundle's JSON text as an array of byte values.
  std::string expected_body() {
    const std::string bundle = wire::write(stored_state().public_bundle);
    std::string numbers;
    for (const unsigned char c : bundle) numbers += fmt::format("{}{}", numbers.empty() ? "" : ",", int(c));
    return R"({"key_bundle":[)" + numbers + "]}";
  }

  unsigned status_ = 200;
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest&) {
                           return json_reply("", status_);
                         }};
};

TEST_F(IdentityPublicationTest, AFailedUploadIsRepeatedWithTheSameStoredIdentity) {
  status_ = 500;
  const auto failed = publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outermost_phrase(),
            fmt::format("HTTP status 500 from PUT {}/v1/devices/{}/keys", server_.origin(),
                        kOwnDevice.to_string()));
  EXPECT_EQ(flag(), std::nullopt);
  const std::string body = expected_body();  // the identity is stored already

  status_ = 204;
  ASSERT_TRUE(publish());
  EXPECT_EQ(flag(), "1");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/v1/devices/d0000000-0000-4000-8000-000000000001/keys");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer token-1");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.body, body);
  }
  EXPECT_EQ(stored_state().device_id, kOwnDevice);

  // Published: later calls only read the identity and the flag.
  ASSERT_TRUE(publish());
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(IdentityPublicationTest, AnyFlagOtherThanOneMeansNotPublished) {
  create_own_identity();
  for (const std::string value : {"0", "yes", "", "1 "}) {
    ASSERT_TRUE(store::set_client_metadata(store_, kIdentityPublishedKey, value));
    const auto before = server_.requests().size();
    ASSERT_TRUE(publish()) << value;
    EXPECT_EQ(server_.requests().size(), before + 1) << value;
    EXPECT_EQ(flag(), "1");
  }
}

TEST_F(IdentityPublicationTest, AnIdentityOfAnotherDeviceIsRefusedWithoutARequest) {
  auto other = crypto::generate_device_key_bundle(device_id(2), random_).value();
  auto lock = store::CryptoStateLock::acquire();
  ASSERT_TRUE(lock);
  {
    store::CryptoStateGuard guard(std::move(*lock), store_, state_key(), std::move(other));
    ASSERT_TRUE(guard.commit());
  }
  EXPECT_EQ(error_text(publish()), "stored E2EE identity belongs to another device");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(flag(), std::nullopt);
}

TEST_F(IdentityPublicationTest, ARefusedUploadLeavesTheFlagUnset) {
  for (unsigned status : {409u, 400u, 599u}) {
    status_ = status;
    EXPECT_FALSE(publish()) << status;
    EXPECT_EQ(flag(), std::nullopt) << status;
  }
}

}  // namespace
}  // namespace zb::delivery::testing
