// A whole run of the client against the devserver (activation, session refresh, trust, the
// link relay with its capability) writes none of its secrets to the client's log sink or to
// the server's output.

#include <gmock/gmock.h>

#include <mutex>

#include "integration_fixture.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/log.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/net/session_refresh.hpp"

namespace integration_test {
namespace {

namespace md = multi_device;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects the client's log lines while it lives.
class CapturedLog {
 public:
  // The sink keeps a pointer to this object, so the object must stay where it is until the
  // destructor removes the sink. A newline after each line keeps two neighbouring lines from
  // forming a match together.
  CapturedLog() {
    net::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line).push_back('\n');
    });
  }
  // Unhooks the sink before the mutex and the text are destroyed; a line logged later would
  // otherwise write into dead members.
  ~CapturedLog() { net::set_log_sink({}); }
  // Returns a copy made under the lock, so the caller can search it while logging goes on.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The lines between the armour lines of a PEM file: the key material itself.
std::vector<std::string> pem_body_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(read_text_file(path));
  for (std::string line; std::getline(text, line);) {
    // Skips the armour lines, which are the same in every key file and say nothing about a leak.
    // The body is kept line by line, so that a log holding just a part of the key is caught too.
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
  }
  return lines;
}

// The log capture is a fixture member, so it is in place before SetUp starts the server and stays
// until the test is over.
class LogSecretsIntegration : public IntegrationTest {
 protected:
  // Runs `step`, failing the test when it fails, and returns its value.
  template <class T>
  std::optional<T> step(const char* name, boost::asio::awaitable<Result<T>> task) {
    // Reports a failure with EXPECT because a function with a return value cannot use ASSERT. The
    // caller stops the test by asserting on the returned optional.
    auto result = run(std::move(task));
    EXPECT_TRUE(result) << name << ": " << outcome(result);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  CapturedLog client_log;
  std::vector<std::string> secrets;
};

TEST_F(LogSecretsIntegration, NoSecretOfAWholeRunReachesALogLine) {
  test::MemoryCredentialStore credentials;
  auto invitation = create_invitation(*server);
  ASSERT_TRUE(invitation) << outcome(invitation);
  // Secrets are collected as they come up and searched for once at the end, so a value is also
  // looked for in lines logged before it was added here.
  secrets.push_back(*invitation);
  const auto activated = step(
      "activation", net::activate_with_invitation(
                        {"Alice", *invitation, std::nullopt},
                        {server->origin(), credentials, SystemRandom::instance(), {}}));
  ASSERT_TRUE(activated);
  secrets.push_back(activated->access_token);

  auto minted = mint_session(*server);
  ASSERT_TRUE(minted) << outcome(minted);
  secrets.insert(secrets.end(), {minted->access_token, minted->refresh_token});
  const wire::StoredSession session{1, minted->access_token, minted->refresh_token,
                                    minted->access_expires_at, minted->refresh_expires_at};
  ASSERT_TRUE(net::save_stored_session(credentials, session));
  // The refresh spends the old refresh token. Sending that token again below is refused, which
  // gives the 401 line that the check of the server's log expects.
  const auto renewed =
      step("refresh", net::refresh_device_session(credentials, server->origin(), session));
  ASSERT_TRUE(renewed);
  secrets.insert(secrets.end(), {renewed->access_token, renewed->refresh_token});
  // A refused refresh reports its failure in the log too.
  EXPECT_FALSE(run(net::request_session_refresh(server->origin(), minted->refresh_token)));

  // client_of takes the credential from the session, so the renewed token has to be put in first
  // for the trust and relay calls to use it.
  minted->access_token = renewed->access_token;
  const md::MultiDeviceClient client = client_of(*minted);
  const auto genesis = signed_genesis(minted->account_id, signing_device(minted->device_id, 9));
  ASSERT_TRUE(step("genesis", md::create_account_trust_genesis(client, genesis, "Desk", "linux")));
  ASSERT_TRUE(step("trust refresh", md::refresh_account_trust(client)));

  auto link = seed_link(*server, minted->device_id);
  ASSERT_TRUE(link) << outcome(link);
  secrets.insert(secrets.end(), {link->capability, link->link_code});
  auto code = md::parse_manual_link_code(link->link_code);
  ASSERT_TRUE(code) << outcome(code);
  // The link's relay is used from both ends: the target proves itself with the link code, the
  // issuer with its session token and the two hashes.
  ASSERT_TRUE(step("target send", md::send_target_relay_frame(*code, 1, Bytes(32, 1), now_ms())));
  ASSERT_TRUE(step("target poll", md::poll_target_relay(*code, 0, now_ms())));
  ASSERT_TRUE(step("issuer poll",
                   md::poll_issuer_relay(client, link->link_id, 0,
                                         digest_from_text(link->capability_hash),
                                         digest_from_text(link->origin_hash), now_ms())));

  // Stopped before the logs are read, so that the server adds no lines after the snapshot.
  ASSERT_TRUE(server->stop());
  for (const char* key_file : {"ca-key.pem", "server-key.pem"}) {
    const auto lines = pem_body_lines(server->data_dir() / key_file);
    ASSERT_FALSE(lines.empty()) << key_file;
    secrets.insert(secrets.end(), lines.begin(), lines.end());
  }

  const std::string client_lines = client_log.text();
  const std::string server_lines = server->log() + server->output();
  // Both logs saw the run: a check of empty logs would pass for any secret.
  ASSERT_THAT(client_lines, HasSubstr("/v2/device-links/" + link->link_id.to_string() + "/noise"));
  ASSERT_THAT(client_lines, HasSubstr("/v1/activate"));
  ASSERT_THAT(server_lines, HasSubstr("POST /v2/sessions/refresh -> 401"));
  ASSERT_THAT(server_lines, HasSubstr("/noise"));
  // Covers the armour lines that pem_body_lines leaves out.
  EXPECT_THAT(client_lines + server_lines, Not(HasSubstr("PRIVATE KEY")));
  for (const std::string& secret : secrets) {
    // A very short string could turn up in a log by chance, so each secret must have at least 16
    // characters, including the last body line of a key, which may be shorter than the others.
    ASSERT_GE(secret.size(), 16u) << "too short to be a telling search";
    EXPECT_THAT(client_lines, Not(HasSubstr(secret)));
    EXPECT_THAT(server_lines, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace integration_test
