#pragma once

// What the linking tests share: this device with its stored encryption identity (and, when a
// test asks, its local account and a pinned chain of its own genesis), the task's services
// with a manual clock and a sleeper that records each wait, a progress double, a clock double
// of scripted readings, and the tasks run to their end on a worker's run time; against the
// devserver, a minted session of this device and a new device that joins its links.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../trust-chain/chain_builder.hpp"
#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/target_link_join.hpp"
#include "backend/runtime/worker_task.hpp"
#include "devserver/devserver_api.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/sync/sync_startup.hpp"

namespace linking_test {

using namespace zb;
using namespace zb::linking;

inline std::string b64(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64::url_unpadded);
}

// The links a task posted, and whether the interface "queued" them.
class ProgressDouble {
 public:
  explicit ProgressDouble(bool queued = true) : queued_(queued) {}

  DeviceLinkProgress sink() {
    return [this](IssuedDeviceLink link) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(link));
      if (on_post_) on_post_(posted_.back());
      return queued_;
    };
  }
  // Runs on the task's thread with every posted link.
  void on_post(std::function<void(const IssuedDeviceLink&)> action) {
    on_post_ = std::move(action);
  }
  std::vector<IssuedDeviceLink> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  bool queued_;
  mutable std::mutex mutex_;
  std::vector<IssuedDeviceLink> posted_;
  std::function<void(const IssuedDeviceLink&)> on_post_;
};

// An RFC 3339 text of a Unix time in whole milliseconds, UTC.
inline std::string rfc3339(std::int64_t ms) {
  const std::time_t seconds = ms / 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     ms % 1000);
}

// A presence challenge as the server answers it: 32 bytes of 0x42, issued at `issued_at`
// for a minute.
inline std::string presence_challenge_reply(const Uuid& id, std::int64_t issued_at) {
  std::array<std::uint8_t, 32> message{};
  message.fill(0x42);
  return fmt::format(
      R"({{"challenge_id":"{}","message":"{}","issued_at":"{}","expires_at":"{}"}})",
      id.to_string(), b64(message), rfc3339(issued_at), rfc3339(issued_at + 60'000));
}

// A wall clock whose every reading comes from `reading` with the number of the reading (from
// 0), so that a test can script the instants or act at one of them.
class ClockDouble final : public Clock {
 public:
  using Reading = std::function<std::int64_t(int index)>;
  explicit ClockDouble(Reading reading) : reading_(std::move(reading)) {}
  // The given instants in turn, the last one again once they run out.
  static ClockDouble scripted(std::vector<std::int64_t> instants) {
    return ClockDouble([instants = std::move(instants)](int index) {
      return instants.at(std::min<std::size_t>(index, instants.size() - 1));
    });
  }

  std::int64_t now_ms() const override { return reading_(count_++); }
  int readings() const { return count_.load(); }

 private:
  Reading reading_;
  mutable std::atomic<int> count_{0};
};

class LinkingTest : public ::testing::Test {
 protected:
  // This device: a store in the test's folder with its encryption identity.
  void make_own_device(const Uuid& device_id) {
    device_id_ = device_id;
    auto opened = store::open_local_store(folder_.path() / (device_id.to_string() + ".db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = *opened;
    random_.fill(pickle_key_);
    auto identity = sync::ensure_device_identity(store_, device_id_, pickle_key_, random_);
    ASSERT_TRUE(identity) << identity.error().to_string();
  }

  void save_own_account(const Uuid& account_id) {
    account_id_ = account_id;
    ASSERT_TRUE(store::save_local_account(store_, {account_id, device_id_, "Me"}));
  }

  // The chain of this device's own genesis, verified and pinned as a refresh would have.
  void pin_own_genesis() {
    auto guard =
        store::load_crypto_state(store_, crypto::PickleKey::from_bytes(pickle_key_).value());
    ASSERT_TRUE(guard) << guard.error().to_string();
    const auto bundle = crypto::local_identity_keys(guard->state()).value();
    auto genesis = multi_device::sign_genesis_transition(account_id_, bundle, 1'000,
                                                         guard->state().account, random_);
    ASSERT_TRUE(genesis) << genesis.error().to_string();
    const std::vector<device_trust::SignedTransition> chain{*genesis};
    auto roster = multi_device::verify_trust_chain(chain, std::nullopt);
    ASSERT_TRUE(roster) << roster.error().to_string();
    const std::vector<wire::AccountDevice> devices{
        {device_id_, "Me", "linux", wire::DeviceState::active, {1'000}, std::nullopt, true}};
    auto pinned = store::replace_trust_state(store_, std::nullopt, *roster, devices, chain);
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    pinned_ = roster->checkpoint;
    pinned_was_set_ = true;
  }

  // Pins the chain of this device's genesis, the admit and revocation of each of `revoked`,
  // then the admits of `admitted`, all by this device, over whatever was pinned.
  void pin_own_chain(const std::vector<chain_test::TestDevice>& admitted,
                 const std::vector<chain_test::TestDevice>& revoked = {}) {
    auto guard =
        store::load_crypto_state(store_, crypto::PickleKey::from_bytes(pickle_key_).value());
    ASSERT_TRUE(guard) << guard.error().to_string();
    const crypto::Account& account = guard->state().account;
    const device_trust::DeviceBundle own = crypto::local_identity_keys(guard->state()).value();
    std::vector<device_trust::SignedTransition> chain{
        multi_device::sign_genesis_transition(account_id_, own, 1'000, account, random_).value()};
    const auto roster = [&] { return multi_device::verify_trust_chain(chain, std::nullopt).value(); };
    device_trust::Digest32 binding{};
    binding.fill(7);
    std::vector<wire::AccountDevice> rows{
        {device_id_, "Me", "linux", wire::DeviceState::active, {1'000}, std::nullopt, true}};
    const auto admit = [&](const chain_test::TestDevice& device) {
      chain.push_back(multi_device::sign_admit_transition(
                          roster(), device_id_, {device.id, device.signing_key, device.olm_key, {}},
                          binding, 2'000, account, random_)
                          .value());
    };
    // An account holds two active devices at most: each revoked one goes before the next admit.
    for (const auto& device : revoked) {
      admit(device);
      chain.push_back(
          multi_device::sign_revocation_transition(roster(), device_id_, device.id, 1, 3'000, account,
                                                   random_)
              .value());
      rows.push_back({device.id, "Old", "linux", wire::DeviceState::revoked, {2'000},
                      std::nullopt, false});
    }
    for (const auto& device : admitted) {
      admit(device);
      rows.push_back({device.id, "Other", "linux", wire::DeviceState::active, {2'000},
                      std::nullopt, false});
    }
    const crypto::VerifiedRoster pinned = roster();
    auto replaced = store::replace_trust_state(
        store_, pinned_was_set_ ? std::optional(pinned_) : std::nullopt, pinned, rows, chain);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    pinned_ = pinned.checkpoint;
    pinned_was_set_ = true;
  }

  DeviceLinkInput input(std::string access_token, std::string name = "New laptop",
                        std::string platform = "linux") const {
    return {store_,     std::move(access_token), std::move(name), std::move(platform), device_id_,
            pickle_key_};
  }

  // Services aimed at `origin`: on the manual clock with the recording sleeper, or on the
  // system clock with steady timers.
  LinkingServices manual_services(std::string origin) {
    return {std::move(origin), clock_,
            [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
              waits_.push_back(wait);
              clock_.advance(wait.count());
              co_return;
            },
            random_, credentials_};
  }
  LinkingServices system_services(std::string origin) {
    return {std::move(origin), SystemClock::instance(), steady_sleep, random_, credentials_};
  }

  // A sleeper that records each wait and returns at once.
  Sleeper recording_sleeper() {
    return [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
      waits_.push_back(wait);
      co_return;
    };
  }

  // The store of a joining device, a new one for each name.
  store::LocalStore new_device_store(std::string_view name) {
    auto opened = store::open_local_store(folder_.path() / (std::string(name) + ".db"));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : store::LocalStore{};
  }

  TargetLinkJoin run_join(TargetLinkInput input, const LinkingServices& services) {
    auto outcome = backend::run_worker_task(join_link_as_target(std::move(input), services));
    EXPECT_TRUE(outcome) << "the join task ended by a fault";
    if (!outcome) return std::unexpected(std::string("the join task ended by a fault"));
    return std::move(*outcome);
  }

  DeviceLinkCreation run_creation(DeviceLinkInput input, const LinkingServices& services,
                                  ProgressDouble& progress) {
    auto outcome =
        backend::run_worker_task(create_device_link(std::move(input), services, progress.sink()));
    EXPECT_TRUE(outcome) << "the creation task ended by a fault";
    if (!outcome) return std::unexpected(std::string("the creation task ended by a fault"));
    return std::move(*outcome);
  }

  test::TempDir folder_;
  store::LocalStore store_;
  Uuid device_id_;
  Uuid account_id_;
  net::PickleKey pickle_key_{};
  crypto::TrustCheckpoint pinned_;
  bool pinned_was_set_ = false;
  SeededRandom random_{31};
  ManualClock clock_;
  std::vector<std::chrono::milliseconds> waits_;
  test::MemoryCredentialStore credentials_;
};

// A joining device: its store and credential store, and a random source of its own.
struct NewDevice {
  store::LocalStore store;
  test::MemoryCredentialStore credentials;
  SeededRandom random{77};
};

// A test's plan for the devserver's next matching response.
struct Plan {
  std::string method;
  std::string path;     // may carry a query
  std::string options;  // "status=500&skip_handler=1", "fault=truncated_body", ...
};

inline std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '?')
      out += "%3F";
    else if (c == '&')
      out += "%26";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

// This device with a minted session of a devserver of its own (test hooks on), its local
// account, and the new device `target_` with a store of its own.
class LinkingDevserverTest : public LinkingTest {
 protected:
  void SetUp() override {
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    auto minted = test::mint_session(*server_);
    ASSERT_TRUE(minted) << minted.error().to_string();
    session_ = *minted;
    make_own_device(session_.device_id);
    save_own_account(session_.account_id);
    target_.store = new_device_store("target");
  }

  LinkingServices target_services(NewDevice& device, const Clock& clock = SystemClock::instance(),
                                  Sleeper sleeper = steady_sleep) {
    return {server_->origin(), clock, std::move(sleeper), device.random, device.credentials};
  }

  struct LinkRun {
    DeviceLinkCreation created;
    TargetLinkJoin joined;
  };

  // The creation on this device and the join on `device`, which starts once the code exists.
  LinkRun link_both(NewDevice& device, std::string name = "Ноутбук") {
    ProgressDouble progress;
    std::future<TargetLinkJoin> joined;
    progress.on_post([&](const IssuedDeviceLink& link) {
      auto code = multi_device::parse_manual_link_code(link.code.view());
      joined = std::async(std::launch::async, [this, &device, &name, code = std::move(code)] {
        if (!code) return TargetLinkJoin(std::unexpected(code.error().to_string()));
        return run_join({device.store, *code, name}, target_services(device));
      });
    });
    auto created =
        run_creation(input(session_.access_token), system_services(server_->origin()), progress);
    if (!joined.valid()) return {std::move(created), std::unexpected("the code was never posted")};
    return {std::move(created), joined.get()};
  }

  void plan(const Plan& plan) {
    auto planned = test::post(*server_,
                              "/test-hooks/next-response?method=" + plan.method +
                                  "&path=" + percent_encoded(plan.path) + "&" + plan.options,
                              "");
    ASSERT_TRUE(planned && planned->status == 200) << (planned ? planned->body : "no answer");
  }

  std::unique_ptr<test::DevserverProcess> server_;
  test::MintedSession session_;
  NewDevice target_;
};

}  // namespace linking_test
