/*
 * Checks which credential store the factory hands out. By default it is the Secret Service store;
 * once the tests' maker is installed, an environment setting can name a file to use instead, and
 * it is read again at each construction.
 */
#include "backend/account/credential_factory.hpp"

#include <gtest/gtest.h>

#include "backend/account/secret_service_credential_store.hpp"
#include "support/credential_file_setting.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace zb::backend {
namespace {

using test::FileCredentialStore;
using test::ScopedEnv;
using test::TempDir;

class CredentialFactory : public ::testing::Test {
 protected:
  // The maker is shared by the whole process, so it is reset after each test; otherwise the result
  // would depend on the order in which tests run.
  ~CredentialFactory() override { set_credential_store_maker({}); }
};

TEST_F(CredentialFactory, TheProgramGetsTheSecretService) {
  const ScopedEnv setting(std::string(test::kCredentialFileSetting), "/tmp/ignored-by-the-program");
  const auto store = make_credential_store();
  EXPECT_NE(dynamic_cast<SecretServiceCredentialStore*>(store.get()), nullptr)
      << "without a test's maker the setting means nothing";
}

TEST_F(CredentialFactory, EveryConstructionReadsTheSettingAnew) {
  test::use_credential_file_setting();
  TempDir folder;
  const auto first_file = folder.path() / "first";
  const auto second_file = folder.path() / "second";
  const wire::StoredSession session{1, "first-token", "", std::nullopt, std::nullopt};
  {
    const ScopedEnv setting(std::string(test::kCredentialFileSetting), first_file.string());
    const auto store = make_credential_store();
    ASSERT_NE(dynamic_cast<FileCredentialStore*>(store.get()), nullptr);
    ASSERT_TRUE(net::save_stored_session(*store, session));
    // A second store object is built here, so the session has to come from the file and not from
    // the memory of the first store.
    EXPECT_EQ(net::load_stored_session(*make_credential_store()), session)
        << "a restarted backend on the same file reads what the first one stored";
  }
  {
    const ScopedEnv setting(std::string(test::kCredentialFileSetting), second_file.string());
    const auto store = make_credential_store();
    // The new path takes effect at once: the session saved in the first file is not visible here.
    EXPECT_EQ(net::load_stored_session(*store).error().to_string(), net::kSessionNotFound);
  }
  // With the variable removed, even the installed maker yields the Secret Service store.
  const ScopedEnv unset(std::string(test::kCredentialFileSetting), std::nullopt);
  EXPECT_NE(dynamic_cast<SecretServiceCredentialStore*>(make_credential_store().get()), nullptr);
}

}  // namespace
}  // namespace zb::backend
