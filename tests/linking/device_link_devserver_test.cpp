// The creation task against the devserver: a whole run with a new device scripted from the
// target's handshake operations, the account's genesis on the way, a link that the interface
// never took, and the log lines of a run.

#include <gmock/gmock.h>

#include <future>

#include "devserver/devserver_api.hpp"
#include "linking_fixture.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/log.hpp"
#include "zb/net/runtime.hpp"
#include "zb/wire/records/devices.hpp"

namespace linking_test {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;
using ::testing::HasSubstr;
using ::testing::Not;

// The new device: reads the code, sends Noise message 1, waits for message 2 and answers with
// message 3, as a joining device does.
asio::awaitable<Result<md::TargetChannel>> play_target(std::string code_text,
                                                       device_trust::DeviceBundle bundle,
                                                       RandomSource& random) {
  auto code = md::parse_manual_link_code(code_text);
  if (!code) co_return std::unexpected(code.error());
  // Both hashes are derived from the code alone, so the handshake is bound to the link and the
  // origin that the code names.
  const auto capability_hash =
      device_trust::capability_hash(code->account_id, code->link_id, code->capability.view());
  const auto origin_hash = device_trust::origin_hash(code->origin).value();
  // The handshake gets a copy of the code, because the relay calls below still need this one.
  auto state = md::start_target_noise(md::ManualLinkCode(*code), bundle, capability_hash,
                                      origin_hash, random);
  if (!state) co_return std::unexpected(state.error());
  // The number counts this side's own frames: message 1 goes out as frame 1 and message 3 as frame
  // 2, while message 2 comes from the issuer.
  auto first = co_await md::send_target_relay_frame(*code, 1, state->message_1, test::now_ms());
  if (!first) co_return std::unexpected(first.error());
  while (true) {
    auto polled = co_await md::poll_target_relay(*code, 0, test::now_ms());
    if (!polled) co_return std::unexpected(polled.error());
    if (!polled->frames.empty()) {
      // The handshake state is moved away here. That is sound only because each path from this
      // point leaves the coroutine, so no later pass of the loop can use it again.
      auto channel = md::target_read_issuer_hello(std::move(*state), polled->frames.front().data,
                                                  bundle.device_id, test::now_ms());
      if (!channel) co_return std::unexpected(channel.error());
      auto third =
          co_await md::send_target_relay_frame(*code, 2, channel->message_3, test::now_ms());
      if (!third) co_return std::unexpected(third.error());
      co_return std::move(*channel);
    }
    // The loop has no deadline of its own: it ends with the issuer's frame or with a poll that
    // fails.
    co_await steady_sleep(std::chrono::milliseconds(50));
  }
}

class DeviceLinkDevserverTest : public LinkingTest {
 protected:
  void SetUp() override {
    // The hooks are needed by the expiry test, which moves the server's clock through one of them.
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    auto minted = test::mint_session(*server_);
    ASSERT_TRUE(minted) << minted.error().to_string();
    session_ = *minted;
    // The local device takes the id that the server gave the session, so that both sides speak of
    // the same device.
    make_own_device(session_.device_id);
  }

  // Starts the new device once the code is posted; its handshake runs on a thread of its own.
  void join_when_posted(ProgressDouble& progress) {
    auto state = crypto::generate_device_key_bundle(Uuid::random(target_random_), target_random_);
    ASSERT_TRUE(state) << state.error().to_string();
    // Stored before the hook is set, since the thread started by the hook reads it.
    target_bundle_ = crypto::local_identity_keys(*state).value();
    progress.on_post([this](const IssuedDeviceLink& link) {
      // The future must be kept in a member: the destructor of a future from std::async waits for
      // its thread, so a discarded one would hold this callback until the handshake ended, while
      // the handshake waits for the issuer that is still inside the callback. The code is copied
      // into a string because the thread may outlive the link passed in.
      target_ = std::async(std::launch::async, [this, code = std::string(link.code.view())] {
        net::WorkerRuntime runtime;
        return runtime.run(play_target(code, target_bundle_, target_random_));
      });
    });
  }

  std::string log() const { return server_->log() + server_->output(); }

  // Where `line` first appears in the server's log, or npos.
  std::size_t logged_at(std::string_view line) const { return log().find(line); }

  Result<net::HttpResponse> get(std::string path) const {
    return test::get(*server_, std::move(path), session_.access_token);
  }

  std::unique_ptr<test::DevserverProcess> server_;
  test::MintedSession session_;
  // Seeded, so the new device's keys repeat from run to run. The test's thread is done with it
  // before the handshake thread starts to draw from it.
  SeededRandom target_random_{77};
  device_trust::DeviceBundle target_bundle_;
  // Declared last and so destroyed first. Its destructor waits for the handshake thread, which
  // still uses the bundle, the random source and the server above when a test returns early.
  std::future<Result<md::TargetChannel>> target_;
};

TEST_F(DeviceLinkDevserverTest, TheIssuerAndTheNewDeviceReachTheSameWords) {
  save_own_account(session_.account_id);
  ProgressDouble progress;
  join_when_posted(progress);
  auto created =
      run_creation(input(session_.access_token), system_services(server_->origin()), progress);
  ASSERT_TRUE(created) << created.error();
  // Shows that the hook ran; calling get() on a future without a state is undefined.
  ASSERT_TRUE(target_.valid());
  auto target = target_.get();
  ASSERT_TRUE(target) << target.error().to_string();

  // The words are compared with those the other side derived by itself, so equal texts mean that
  // both ended the handshake with the same result.
  EXPECT_EQ(created->handshake.sas_text, target->sas_text);
  EXPECT_EQ(created->handshake.transcript, target->transcript);
  EXPECT_EQ(created->handshake.target_device_id, target_bundle_.device_id);

  const auto posted = progress.posted();
  ASSERT_EQ(posted.size(), 1u);
  auto code = md::parse_manual_link_code(posted.front().code.view());
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(code->origin, server_->origin());
  EXPECT_EQ(code->account_id, session_.account_id);
  EXPECT_EQ(code->link_id, created->link.link_id);
  EXPECT_EQ(code->capability, created->link.capability_secret);
  EXPECT_EQ(posted.front().link_id, created->link.link_id);
}

TEST_F(DeviceLinkDevserverTest, NoLogLineOfARunHoldsTheCodeTheCapabilityOrTheToken) {
  save_own_account(session_.account_id);
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // The sink refers to locals of this test, and lines come from the issuer's and the new device's
  // threads, hence the lock.
  net::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ProgressDouble progress;
  join_when_posted(progress);
  auto created =
      run_creation(input(session_.access_token), system_services(server_->origin()), progress);
  // Removed before the first assertion, which could return from the test and leave the sink with
  // dangling references.
  net::set_log_sink({});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(target_.get());

  const IssuedDeviceLink& link = created->link;
  const std::string code(link.code.view());
  std::string code_without_dashes = code;
  std::erase(code_without_dashes, '-');
  // The code is searched for with its dashes and also without them and its first three characters.
  // The capability is searched for in both base64 alphabets, which differ in two characters; the
  // unpadded forms also match inside padded text.
  const std::vector<std::string> secrets = {
      code, code_without_dashes.substr(3),
      base64_encode(link.capability_secret.bytes, Base64::url_unpadded),
      base64_encode(link.capability_secret.bytes, Base64::std_unpadded), session_.access_token};
  std::lock_guard lock(lines_mutex);
  // Both logs saw the run: a check of empty logs would pass for any secret.
  std::string client_lines;
  for (const std::string& line : lines) client_lines += line + "\n";
  ASSERT_THAT(client_lines, HasSubstr("/v2/device-links"));
  // Added only after the check above, so that the server's log cannot stand in for an empty client
  // log.
  lines.push_back(log());
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
  // The server's lines name the credential each request carried, not its value.
  EXPECT_NE(logged_at("POST /v2/device-links -> 201 credentials=authorization"), std::string::npos);
  EXPECT_NE(logged_at("/noise -> 200 credentials=x-link-capability"), std::string::npos);
}

TEST_F(DeviceLinkDevserverTest, TheGenesisComesFirstWithTheTypedLabelsCut) {
  save_own_account(session_.account_id);
  std::string name;
  // Each letter takes two bytes in UTF-8, so the name has 100 characters and 200 bytes and tells a
  // cut by characters from a cut by bytes.
  for (int i = 0; i < 100; ++i) name += "ж";
  const std::string platform(40, 'p');
  // A double that does not queue makes the run end just after the link is created, so no new
  // device is needed.
  ProgressDouble progress(/*queued=*/false);
  auto created = run_creation(input(session_.access_token, name, platform),
                              system_services(server_->origin()), progress);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "desktop UI is unavailable");

  const std::vector<std::string_view> order = {
      "POST /v2/account/trust/genesis -> 200", "GET /v2/account/trust -> 200",
      "GET /v2/account/devices -> 200", "POST /v2/account/presence-challenge -> 200",
      "POST /v2/device-links -> 201"};
  // Compares where each line first appears, so a later repeat of a request does not disturb the
  // order. The presence check comes first because npos is the largest value and would pass as
  // late.
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_NE(logged_at(order[i]), std::string::npos) << log();
    if (i > 0) {
      EXPECT_LT(logged_at(order[i - 1]), logged_at(order[i]));
    }
  }

  auto devices = get("/v2/account/devices");
  ASSERT_TRUE(devices) << devices.error().to_string();
  auto reply = wire::read<wire::DevicesResponse>(devices->body);
  ASSERT_TRUE(reply) << reply.error().to_string() << devices->body;
  ASSERT_EQ(reply->devices.size(), 1u);
  // The expected name is 80 characters, which is 160 of the 200 bytes; the platform is plain ASCII
  // and is cut from 40 to 32.
  EXPECT_EQ(reply->devices.front().name, name.substr(0, 80 * std::string("ж").size()));
  EXPECT_EQ(reply->devices.front().platform, platform.substr(0, 32));
  // This device now carries the labels typed for the new one.
  auto stored = store::list_account_devices(store_);
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ(stored->front().platform, platform.substr(0, 32));
}

TEST_F(DeviceLinkDevserverTest, ALinkTheInterfaceNeverTookStaysUntilItExpires) {
  save_own_account(session_.account_id);
  ProgressDouble progress(/*queued=*/false);
  auto created =
      run_creation(input(session_.access_token), system_services(server_->origin()), progress);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "desktop UI is unavailable");
  ASSERT_EQ(progress.posted().size(), 1u);
  const std::string path = "/v2/device-links/" + progress.posted().front().link_id.to_string();

  const auto state_now = [&] {
    auto status = get(path);
    EXPECT_TRUE(status && status->status == 200)
        << (status ? status->body : status.error().to_string());
    // A failed request reports cancelled, a state that neither check below expects, so it cannot
    // pass for an answer.
    return status ? wire::read<wire::DeviceLinkSummary>(status->body).value().state
                  : wire::LinkState::cancelled;
  };
  EXPECT_EQ(state_now(), wire::LinkState::pending);
  // 121 seconds is just past the 120 that the client asks for when it creates a link, so the state
  // changes without a real wait.
  auto moved = test::post(*server_, "/test-hooks/clock?advance_ms=121000", "");
  ASSERT_TRUE(moved && moved->status == 200);
  EXPECT_EQ(state_now(), wire::LinkState::expired);
}

TEST_F(DeviceLinkDevserverTest, WithoutALocalAccountNoRequestIsSent) {
  ProgressDouble progress;
  auto created =
      run_creation(input(session_.access_token), system_services(server_->origin()), progress);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "local account is unavailable");
  // Looks for the prefix that the account and link paths share, so a request to any of them fails
  // the test, not just the create request.
  EXPECT_THAT(log(), Not(HasSubstr("/v2/")));
  EXPECT_TRUE(progress.posted().empty());
}

}  // namespace
}  // namespace linking_test
