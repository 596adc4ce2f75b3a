#pragma once

// The fixture of the delivery tests: a local store in a temporary folder, this device with an
// encryption identity, peer devices with identities of their own, delivery rosters in the
// server's JSON, and a loopback server standing in for the delivery endpoints.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "net/test_pki.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/net/api_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::delivery::testing {

using store::testing::error_text;
using store::testing::execute;
using store::testing::query;
using store::testing::Rows;

inline Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}
inline Uuid device_id(int n) {
  return uuid(fmt::format("d0000000-0000-4000-8000-{:012d}", n));
}
inline Uuid account_id(int n) {
  return uuid(fmt::format("a0000000-0000-4000-8000-{:012d}", n));
}
inline Uuid event_id(int n) {
  return uuid(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}
inline Uuid conversation_id(int n) {
  return uuid(fmt::format("c0000000-0000-4000-8000-{:012d}", n));
}
inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// A 32-byte trust head of repeated `fill` bytes, base64url without padding (43 characters).
inline std::string head_hash(std::uint8_t fill) {
  return base64_encode(Bytes(32, fill), Base64::url_unpadded);
}

// Short time-outs, so that a silent server fails a test in a second, not in minutes.
inline constexpr net::HttpClientSettings kTestClientSettings{std::chrono::milliseconds(800),
                                                             std::chrono::milliseconds(1500)};

// A device with an identity of its own, as a peer of this device.
struct Peer {
  Uuid device_id;
  crypto::CryptoState state;
  device_trust::DeviceBundle bundle;

  // The `key_bundle` text of a roster: the 114-byte bundle in base64url without padding.
  std::string key_bundle() const {
    return base64_encode(device_trust::encode_device_bundle(bundle), Base64::url_unpadded);
  }
};

// One account of a roster reply: its boundary and its devices with their bundle texts.
struct RosterAccount {
  Uuid account_id;
  std::uint64_t sequence = 1;
  std::string head_hash;
  std::uint64_t revocation_epoch = 0;
  std::vector<std::pair<Uuid, std::string>> devices;
};

// The JSON a server sends for a delivery roster, written out by hand.
inline std::string roster_json(const Uuid& conversation, const std::vector<RosterAccount>& accounts) {
  std::string out = fmt::format(R"({{"conversation_id":"{}","accounts":[)", conversation.to_string());
  for (std::size_t a = 0; a < accounts.size(); ++a) {
    const RosterAccount& account = accounts[a];
    out += fmt::format(
        R"({}{{"account_id":"{}","boundary":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}},"devices":[)",
        a == 0 ? "" : ",", account.account_id.to_string(), account.sequence, account.head_hash,
        account.revocation_epoch);
    for (std::size_t d = 0; d < account.devices.size(); ++d) {
      out += fmt::format(R"({}{{"device_id":"{}","key_bundle":"{}"}})", d == 0 ? "" : ",",
                         account.devices[d].first.to_string(), account.devices[d].second);
    }
    out += "]}";
  }
  return out + "]}";
}

inline Reply json_reply(std::string body, unsigned status = 200) {
  return Reply{status, std::move(body)};
}

// The conversation as the sync loop's discovery leaves it when the server is honest, before a
// roster of it is judged: the roster's devices are its members (a missing one is stored as a
// direct chat with its default title), and a direct chat's peer is the first of them that is
// not this device.
inline void learn_members(const store::LocalStore& store, const wire::DeliveryRoster& roster) {
  wire::Conversation conversation{roster.conversation_id, wire::ConversationKind::direct, {}, {}};
  for (const wire::DeliveryAccount& account : roster.accounts) {
    for (const wire::DeliveryDevice& device : account.devices) {
      if (std::ranges::find(conversation.member_device_ids, device.device_id) ==
          conversation.member_device_ids.end()) {
        conversation.member_device_ids.push_back(device.device_id);
      }
    }
  }
  conversation.created_at = {2024, 1, 1, 0, 0, 0, 0, 0};
  ASSERT_TRUE(store::create_group_conversation(store, conversation));
  store::testing::execute(
      store.path,
      fmt::format("UPDATE local_conversations SET peer_device_id = (SELECT device_id FROM "
                  "local_conversation_members WHERE conversation_id = '{0}' AND device_id NOT IN "
                  "(SELECT device_id FROM local_account) LIMIT 1) WHERE conversation_id = '{0}' "
                  "AND kind = 'direct'",
                  roster.conversation_id.to_string()));
}

// Pins every account that a roster body lists at its boundary, each of its devices whose
// bundle reads held as active under the bundle's keys: the store as it is once it has verified
// those accounts' chains, so that the roster is taken without a chain request. The roster's
// conversation is known with its members (learn_members). A body that is not a roster pins
// nothing.
inline void pin_listed_accounts(const store::LocalStore& store, std::string_view roster_body) {
  auto roster = wire::read<wire::DeliveryRoster>(roster_body);
  if (!roster) return;
  learn_members(store, *roster);
  for (const wire::DeliveryAccount& account : roster->accounts) {
    const auto head = base64_decode(account.boundary.head_hash, Base64::url_unpadded);
    crypto::VerifiedRoster pinned;
    if (!head || head->size() != pinned.checkpoint.head_hash.size()) continue;
    pinned.checkpoint = {account.account_id, account.boundary.sequence, {},
                         account.boundary.revocation_epoch};
    std::ranges::copy(*head, pinned.checkpoint.head_hash.begin());
    for (const wire::DeliveryDevice& device : account.devices) {
      auto bytes = base64_decode(device.key_bundle, Base64::url_unpadded);
      auto bundle = bytes ? crypto::decode_delivery_key_bundle(*bytes)
                          : Result<device_trust::DeviceBundle>(std::unexpected(bytes.error()));
      if (bundle) {
        pinned.devices[device.device_id] = {device.device_id, bundle->signing_key, bundle->olm_key,
                                            1, crypto::DeviceState::active};
      }
    }
    auto previous = store::load_peer_account_pin(store, account.account_id);
    ASSERT_TRUE(previous) << previous.error().to_string();
    const auto from = *previous ? std::optional((*previous)->checkpoint) : std::nullopt;
    ASSERT_TRUE(store::save_peer_account_pin(store, from, pinned));
  }
}

// A stand-in server's reply observer under which every roster it hands out counts as verified
// by `store` (which the observer reads when it is called, so a fixture may move to another).
inline LoopbackServer::Observer pin_served_rosters(const store::LocalStore& store) {
  return [&store](const ReceivedRequest& request, const Reply& reply) {
    if (request.method == "GET" && request.target.ends_with("/delivery-roster") &&
        reply.status == 200) {
      pin_listed_accounts(store, reply.body);
    }
  };
}

template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}
inline Status run(boost::asio::awaitable<Status> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

inline const Uuid kOwnDevice = device_id(1);
inline const Uuid kOwnAccount = account_id(1);

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local_store(folder_.path() / "client.sqlite3");
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = *opened;
    random_.fill(pickle_key_);
  }

  // Moves to an empty store of its own, for the next case of a table.
  void open_case_store() {
    auto opened =
        store::open_local_store(folder_.path() / fmt::format("case-{}.sqlite3", ++store_cases_));
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = *opened;
  }

  // Stores this device's identity, as identity publication would have.
  void create_own_identity() {
    auto state = crypto::generate_device_key_bundle(kOwnDevice, random_);
    ASSERT_TRUE(state) << state.error().to_string();
    own_bundle_ = crypto::local_identity_keys(*state).value();
    auto lock = store::CryptoStateLock::acquire();
    ASSERT_TRUE(lock);
    store::CryptoStateGuard guard(std::move(*lock), store_, state_key(), std::move(*state));
    ASSERT_TRUE(guard.commit());
  }

  void save_own_account() {
    ASSERT_TRUE(store::save_local_account(store_, {kOwnAccount, kOwnDevice, "Me"}));
  }

  Peer make_peer(const Uuid& id) {
    auto state = crypto::generate_device_key_bundle(id, random_);
    EXPECT_TRUE(state) << error_text(state);
    auto bundle = crypto::local_identity_keys(*state).value();
    return Peer{id, std::move(*state), bundle};
  }

  crypto::PickleKey state_key() const { return crypto::PickleKey::from_bytes(pickle_key_).value(); }

  // The full client of this device, aimed at `origin`.
  net::ApiClient api_client(const std::string& origin) const {
    return net::ApiClient{store_.path, origin, "token-1", http_client(), kOwnDevice, pickle_key_};
  }
  net::QuickApiClient quick_client(const std::string& origin) const {
    return net::QuickApiClient{store_.path, origin, "token-1", http_client()};
  }

  static std::shared_ptr<net::HttpClient> http_client() {
    auto client = net::HttpClient::build(kTestClientSettings);
    EXPECT_TRUE(client) << error_text(client);
    return *client;
  }

  // An origin where nothing listens: a port that was just bound and released.
  static std::string refused_origin() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return fmt::format("https://127.0.0.1:{}", acceptor.local_endpoint().port());
  }

  Rows rows(const std::string& sql) const { return query(store_.path, sql); }

  // The stored snapshot, decoded.
  crypto::CryptoState stored_state() {
    auto guard = store::load_crypto_state(store_, state_key());
    EXPECT_TRUE(guard) << error_text(guard);
    return std::move(guard->state());
  }

  test::TempDir folder_;
  test::TestPki pki_;
  SeededRandom random_{7};
  net::PickleKey pickle_key_{};
  store::LocalStore store_;
  device_trust::DeviceBundle own_bundle_;
  int store_cases_ = 0;
};

}  // namespace zb::delivery::testing
