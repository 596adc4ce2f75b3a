// The new device's completion against the devserver, with the approval of this device running
// at the same time: the device it leaves behind, the requests it makes, the failures before
// the consume that keep its identity, and no secret in any log line.

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/device_revocation.hpp"
#include "completion_fixture.hpp"
#include "devserver/messaging_api.hpp"
#include "support/net_log_capture.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/net/log.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/records/device_links.hpp"

namespace linking_test {
namespace {

namespace dt = device_trust;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The requests of the devserver's log from `offset` on, each as "METHOD PATH CREDENTIALS"
// ("none" without one), for the requests that `keep` picks.
std::vector<std::string> request_lines(const std::string& log, std::size_t offset,
                                       const std::function<bool(const std::string&)>& keep) {
  static const std::regex request(R"((GET|POST|PUT|DELETE) (\S+) -> \d+(?: credentials=(\S+))?)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(log.begin() + offset, log.end(), request);
       it != std::sregex_iterator(); ++it) {
    const std::string line = (*it)[1].str() + " " + (*it)[2].str() + " " +
                             ((*it)[3].matched ? (*it)[3].str() : std::string("none"));
    if (keep(line)) lines.push_back(line);
  }
  return lines;
}

class TargetCompletionTest : public CompletionDevserverTest {
 protected:
  void SetUp() override {
    CompletionDevserverTest::SetUp();
    if (HasFatalFailure()) return;
    auto joined = join(target_, repeated("ж", 48));
    ASSERT_TRUE(joined);
    link_.emplace(std::move(*joined));
  }

  // Revokes `device` from this device, which lists it as revoked afterwards.
  void revoke(const Uuid& device) {
    auto revoked = backend::run_worker_task(revoke_account_device(
        {store_, session_.access_token, pickle_key_, device_id_, device},
        system_services(server_->origin())));
    ASSERT_TRUE(revoked && *revoked) << (revoked ? revoked->error() : "a fault");
    const auto row = std::ranges::find(**revoked, device, &wire::AccountDevice::device_id);
    ASSERT_NE(row, (*revoked)->end());
    EXPECT_EQ(row->state, wire::DeviceState::revoked);
  }

  std::optional<JoinedLink> link_;

 public:
  // For the rows of a table that bring a fault about.
  std::string link_path() const { return "/v2/device-links/" + link_->issued.link_id.to_string(); }
  NewDevice& target() { return target_; }
  using CompletionDevserverTest::plan;
};

TEST_F(TargetCompletionTest, TheNewDeviceEndsLinkedAndTheAccountListsItActive) {
  test::NetLogCapture client_log;
  const Uuid new_device = link_->pending.identity.device_id;
  const std::uint64_t head = link_->pending.handshake.transcript.sequence;
  const std::string capability = b64(link_->pending.code.capability.bytes);
  const std::string code(link_->issued.code.view());
  // The hooks keep the key-setup body, which holds the bootstrap credential.
  plan({"POST", link_path() + "/key-setup", "delay_ms=1"});
  const std::size_t offset = log().size();

  auto both = complete_both(target_, std::move(*link_));
  link_.reset();
  ASSERT_EQ(both.approval, "");
  ASSERT_TRUE(both.completion) << both.completion.error();
  const LinkedDeviceOutcome& outcome = *both.completion;
  auto key_setup = test::get(*server_, "/test-hooks/planned-request");
  ASSERT_TRUE(key_setup && key_setup->status == 200);
  std::smatch credential;
  ASSERT_TRUE(std::regex_search(key_setup->body, credential,
                                std::regex(R"re("bootstrap_credential":"([A-Za-z0-9_-]{43})")re")))
      << "the key-setup body was kept";
  EXPECT_EQ(outcome.account,
            (store::LocalAccount{session_.account_id, new_device, repeated("ж", 48)}));
  EXPECT_EQ(outcome.session.version, 1);
  EXPECT_EQ(outcome.pickle_key,
            net::load_or_create_pickle_key(target_.credentials, target_.random).value());

  // What the next start finds: the session, the account row, the verified trust state with the
  // ADMIT at its head, and no marker.
  EXPECT_EQ(net::load_stored_session(target_.credentials).value(), outcome.session);
  EXPECT_EQ(store::load_local_account(target_.store).value(), outcome.account);
  auto roster = store::load_trust_transitions(target_.store);
  ASSERT_TRUE(roster && *roster) << (roster ? "nothing pinned" : roster.error().to_string());
  EXPECT_EQ((*roster)->checkpoint.sequence, head + 1);
  EXPECT_EQ((*roster)->checkpoint.account_id, session_.account_id);
  EXPECT_EQ(store::get_client_metadata(target_.store, kSpentLinkIdentityKey).value(), std::nullopt);

  auto listed = refresh_own_trust();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->devices.size(), 2u);
  EXPECT_EQ(listed->devices[0].device_id, device_id_);
  EXPECT_EQ(listed->devices[1].device_id, new_device);
  EXPECT_EQ(listed->devices[1].name, repeated("ж", 48));
  EXPECT_EQ(listed->devices[1].platform, "linux");
  for (const wire::AccountDevice& device : listed->devices) {
    EXPECT_EQ(device.state, wire::DeviceState::active);
  }

  // The new device's requests in their order, each with its one credential: everything that
  // did not carry this device's session token, then its two trust requests.
  const std::string lines = log();
  const std::string own_token = session_.access_token;
  const auto target_requests = request_lines(lines, offset, [](const std::string& line) {
    return line.find("/v2/device-links/") != std::string::npos
               ? !line.ends_with(" authorization")
               : line.find("/v2/account/trust") != std::string::npos ||
                     line.find("/v2/account/devices") != std::string::npos;
  });
  const std::string path = link_path();
  std::vector<std::string> expected = {"POST " + path + "/claim x-link-capability"};
  std::vector<std::string> relay;
  for (const std::string& line : target_requests) {
    if (line.find("/noise") != std::string::npos) relay.push_back(line);
  }
  ASSERT_FALSE(relay.empty());
  for (const std::string& line : relay) {
    EXPECT_THAT(line, ::testing::EndsWith(" x-link-capability"));
  }
  expected.insert(expected.end(), relay.begin(), relay.end());
  for (const std::string& line :
       {"POST " + path + "/key-setup none", "GET " + path + "/pending-admit x-bootstrap-credential",
        "POST " + path + "/consume none", std::string("GET /v2/account/trust authorization"),
        std::string("GET /v2/account/devices authorization")}) {
    expected.push_back(line);
  }
  // The issuer's own refresh above comes after the completion's two; the refresh that the
  // issuer runs right after its approval may come anywhere after the relay's last step.
  std::vector<std::string> completion_requests(target_requests.begin(), target_requests.end() - 2);
  for (const std::string issuer_refresh :
       {"GET /v2/account/trust authorization", "GET /v2/account/devices authorization"}) {
    const auto found = std::ranges::find(completion_requests, issuer_refresh);
    ASSERT_NE(found, completion_requests.end()) << "the issuer refreshed its trust state";
    completion_requests.erase(found);
  }
  EXPECT_THAT(completion_requests, ElementsAreArray(expected)) << lines.substr(offset);

  const std::vector<std::string> client_lines = client_log.lines();
  std::vector<std::string> secrets = {capability,
                                      code,
                                      outcome.session.access_token,
                                      outcome.session.refresh_token,
                                      own_token,
                                      credential[1].str()};
  const std::string server_lines = lines + server_->output();
  for (const std::string& secret : secrets) {
    EXPECT_THAT(server_lines, Not(HasSubstr(secret)));
    for (const std::string& line : client_lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

TEST_F(TargetCompletionTest, TheLinkedDevicePublishesOnlyTheKeysItsChainEntryHolds) {
  auto both = complete_both(target_, std::move(*link_));
  link_.reset();
  ASSERT_EQ(both.approval, "");
  ASSERT_TRUE(both.completion) << both.completion.error();
  const Uuid device = both.completion->account.device_id;
  const std::string path = "/v1/devices/" + device.to_string() + "/keys";
  const std::string& token = both.completion->session.access_token;
  // A bundle of this device id with other identity keys than the ADMIT gave it.
  SeededRandom other_random{7};
  auto other = crypto::generate_device_key_bundle(device, other_random);
  ASSERT_TRUE(other);
  auto refused =
      test::call(*server_, {net::HttpMethod::put, path, test::key_upload_body(*other), token, {}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409u) << refused->body;
  auto own = read_device_identity(target_.store, both.completion->pickle_key, "no identity");
  ASSERT_TRUE(own) << own.error().to_string();
  auto published =
      test::call(*server_, {net::HttpMethod::put, path, test::key_upload_body(*own), token, {}});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 204u) << published->body;
}

TEST_F(TargetCompletionTest, AStoreWithoutItsSnapshotFailsBeforeAnyRequest) {
  {
    auto connection = store::sqlite::Connection::open(target_.store.path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("DELETE FROM crypto_state"));
  }
  const std::size_t offset = log().size();
  auto completed = complete(target_, std::move(link_->pending));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), kNoTargetIdentity);
  EXPECT_EQ(log().find(link_path() + "/", offset), std::string::npos) << log().substr(offset);
}

TEST_F(TargetCompletionTest, AClaimRefusedBeforeTheConsumeLeavesTheIdentityForTheNextJoin) {
  const Uuid first = link_->pending.identity.device_id;
  plan({"POST", link_path() + "/claim", "status=409&skip_handler=1"});
  auto completed = complete(target_, std::move(link_->pending));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), kClaimLinkCall.rejected);
  EXPECT_EQ(store::load_local_account(target_.store).value(), std::nullopt);
  EXPECT_EQ(store::get_client_metadata(target_.store, kSpentLinkIdentityKey).value(), std::nullopt);

  auto again = join(target_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pending.identity.device_id, first);
}

// One fault after the consume: how the test brings it about on the new device or the server,
// and the completion's text.
struct HalfCommitRow {
  std::string name;
  std::function<void(TargetCompletionTest&)> fault;
  std::string text;
};

void PrintTo(const HalfCommitRow& row, std::ostream* out) {
  *out << row.name;
}

class HalfCommitTest : public TargetCompletionTest,
                       public ::testing::WithParamInterface<HalfCommitRow> {};

TEST_P(HalfCommitTest, AFailureAfterTheConsumeLeavesNoAccountAndTheNextJoinANewIdentity) {
  const Uuid spent = link_->pending.identity.device_id;
  GetParam().fault(*this);
  auto both = complete_both(target_, std::move(*link_));
  link_.reset();
  ASSERT_EQ(both.approval, "");
  ASSERT_FALSE(both.completion);
  EXPECT_EQ(both.completion.error(), GetParam().text);
  EXPECT_EQ(store::load_local_account(target_.store).value(), std::nullopt);
  EXPECT_EQ(store::get_client_metadata(target_.store, kSpentLinkIdentityKey).value(),
            spent.to_string());

  // The server admitted the spent identity: this device lists it, and so counts two devices.
  auto listed = refresh_own_trust();
  ASSERT_TRUE(listed) << listed.error().to_string();
  const auto found = std::ranges::find(listed->devices, spent, &wire::AccountDevice::device_id);
  ASSERT_NE(found, listed->devices.end());
  EXPECT_EQ(found->state, wire::DeviceState::active);

  // The account is full: the next link is refused before the server creates one, so no code
  // is shown that only the approval could refuse.
  const std::size_t offset = log().size();
  auto refused = link_both(target_);
  ASSERT_FALSE(refused.created);
  EXPECT_EQ(refused.created.error(), kDeviceLimitReached);
  EXPECT_EQ(log().find("POST /v2/device-links ", offset), std::string::npos)
      << log().substr(offset);

  // With the spent device revoked, the next join starts over with a new identity and nothing
  // of the spent one's trust.
  revoke(spent);
  ASSERT_FALSE(HasFatalFailure());
  auto next = join(target_);
  ASSERT_TRUE(next);
  EXPECT_NE(next->pending.identity.device_id, spent);
  EXPECT_EQ(store::load_trust_checkpoint(target_.store).value(), std::nullopt);
  EXPECT_TRUE(store::list_account_devices(target_.store).value().empty());
  EXPECT_EQ(store::get_client_metadata(target_.store, kSpentLinkIdentityKey).value(), std::nullopt);
}

TEST_F(TargetCompletionTest, RevokingTheSpentDeviceMakesRoomForTheNextLink) {
  const Uuid spent = link_->pending.identity.device_id;
  plan({"GET", "/v2/account/trust?after_sequence=0", "fault=truncated_body"});
  auto failed = complete_both(target_, std::move(*link_));
  link_.reset();
  ASSERT_EQ(failed.approval, "");
  ASSERT_FALSE(failed.completion);

  // This device learns of the spent device with its list, then revokes it.
  ASSERT_TRUE(refresh_own_trust());
  revoke(spent);
  ASSERT_FALSE(HasFatalFailure());

  auto next = join(target_);
  ASSERT_TRUE(next);
  EXPECT_NE(next->pending.identity.device_id, spent);
  auto linked = complete_both(target_, std::move(*next));
  EXPECT_EQ(linked.approval, "");
  ASSERT_TRUE(linked.completion) << linked.completion.error();
}

void make_local_account_read_only(const store::LocalStore& store) {
  auto connection = store::sqlite::Connection::open(store.path);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      connection->execute("CREATE TRIGGER local_account_read_only BEFORE INSERT ON local_account "
                          "BEGIN SELECT RAISE(ABORT, 'local account is read-only'); END"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HalfCommitTest,
    ::testing::Values(
        HalfCommitRow{"the credential store refuses the session",
                      [](TargetCompletionTest& test) {
                        test.target().credentials.fail_write(wire::kSessionCredentialAccount);
                      },
                      std::string(net::kSessionNotSaved)},
        HalfCommitRow{
            "the trust refresh loses its connection",
            [](TargetCompletionTest& test) {
              test.plan({"GET", "/v2/account/trust?after_sequence=0", "fault=truncated_body"});
            },
            "fetch account trust chain"},
        HalfCommitRow{
            "the account row cannot be written",
            [](TargetCompletionTest& test) { make_local_account_read_only(test.target().store); },
            "local account is read-only (SQLite result code 1811)"},
        HalfCommitRow{"the consume's answer is lost",
                      [](TargetCompletionTest& test) {
                        test.plan({"POST", test.link_path() + "/consume", "fault=truncated_body"});
                      },
                      std::string(kConsumeLinkCall.send)}),
    [](const ::testing::TestParamInfo<HalfCommitRow>& info) {
      std::string name;
      for (const char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace linking_test
