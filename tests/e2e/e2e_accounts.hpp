#pragma once

// Accounts on a running devserver set up the way sync start-up sets up a fresh device:
// activation with an invitation, the encryption identity created and published, and the
// account's trust genesis submitted and pinned. Each account keeps its own local store and
// credential store in its own folder.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devserver/devserver_api.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/net/api_client.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::e2e {

struct E2eAccount {
  std::unique_ptr<test::TempDir> folder;
  store::LocalStore store;
  std::shared_ptr<net::CredentialStore> credentials;
  net::PickleKey state_key{};
  Uuid account_id;
  Uuid device_id;
  std::string access_token;
  std::string origin;

  net::ApiClient api_client() const;
  net::QuickApiClient quick_client() const;
};

// Where an account keeps its local store and its credentials: by default a fresh folder of its
// own and a memory store; a program's data folder and credential file for a test that then
// starts a backend on them.
struct AccountPlace {
  std::filesystem::path database;
  std::shared_ptr<net::CredentialStore> credentials;
};

// Activation with an invitation minted by the test hook, and nothing more: the device has a
// stored session and a state key, but no encryption identity, published keys or trust chain.
Result<E2eAccount> activate_account(const test::DevserverProcess& server,
                                    std::string display_name, RandomSource& random,
                                    std::optional<AccountPlace> place = {});

// Activation (the invitation minted by the test hook), identity creation and publication,
// trust genesis and the first trust refresh, in that order.
Result<E2eAccount> set_up_account(const test::DevserverProcess& server, std::string display_name,
                                  RandomSource& random, std::optional<AccountPlace> place = {});

// A further device of `owner`'s account (a session minted by the test hook), with an
// encryption identity created and published; no transition admits it yet.
Result<E2eAccount> add_device(const test::DevserverProcess& server, const E2eAccount& owner,
                              RandomSource& random);

// The entries of the device's stream as the test hook reads them, acknowledged or not.
Result<std::vector<wire::SyncV2Event>> device_stream(const test::DevserverProcess& server,
                                                     const Uuid& device_id);

// Opens one stream entry with the recipient's own stored encryption state, the sender's bundle
// taken from the conversation's delivery roster as the recipient fetches it. The state's new
// sessions are saved.
Result<crypto::BoundContent> open_event(const E2eAccount& recipient, const wire::SyncV2Event& event);

// A conversation created through the backend's chat creation task by `creator`.
Result<Uuid> create_chat(const test::DevserverProcess& server, const E2eAccount& creator,
                         const std::vector<Uuid>& members, bool group);

// A devserver of its own with test hooks, the accounts of Alice and Bob on it, and the direct
// chat that Alice created with Bob.
struct DirectChat {
  std::unique_ptr<test::DevserverProcess> server;
  E2eAccount alice;
  E2eAccount bob;
  Uuid conversation;
};
Result<DirectChat> start_direct_chat(RandomSource& random);

}  // namespace zb::e2e
