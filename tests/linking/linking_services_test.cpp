// The program's linking services take the one server origin of the backend.

#include "backend/linking/linking_services.hpp"

#include <gtest/gtest.h>

#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/server_origin.hpp"

namespace linking_test {
namespace {

using namespace zb;

TEST(ProgramLinkingServices, UseTheDefaultServerOriginAndRefuseANonCanonicalOne) {
  test::MemoryCredentialStore credentials;
  {
    test::ScopedEnv origin(std::string(net::kServerOriginVariable), "https://chat.example.org");
    auto services = linking::program_linking_services(credentials);
    ASSERT_TRUE(services) << services.error().to_string();
    EXPECT_EQ(services->origin, "https://chat.example.org");
    EXPECT_EQ(&services->clock, &SystemClock::instance());
    EXPECT_EQ(&services->random, &SystemRandom::instance());
    EXPECT_EQ(&services->credentials, &credentials);
  }
  test::ScopedEnv origin(std::string(net::kServerOriginVariable), "https://chat.example.org/");
  EXPECT_FALSE(linking::program_linking_services(credentials));
}

}  // namespace
}  // namespace linking_test
