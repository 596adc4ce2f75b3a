/*
 * Runs the credential store against a real Secret Service on a private session bus, and against a
 * bus that lacks one. The tests write through the session and pickle key functions of net, then
 * read the items back with libsecret directly, so that a mistake shared by the store's read and
 * write paths would still show. The fixture's start() must come before any use of the store that
 * needs a bus. The failure tests check both the store's own error kind and the message that the
 * net functions turn it into.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>

#include "backend/account/secret_service_credential_store.hpp"
#include "session_keyring.hpp"
#include "zb/base/random.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::backend {
namespace {

using net::CredentialFailure;
using test::SessionKeyring;

// The token texts are distinctive, so that a search for them in labels and attributes cannot match
// by chance.
const wire::StoredSession kSession{1, "access-token-secret", "refresh-token-secret",
                                   "2030-01-01T00:00:00Z", std::nullopt};

// A random source that counts its use: no key may be made when the store cannot be read.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Counts calls, not bytes; the bytes still come from a fixed seed, so a run can be repeated.
    ++fills;
    seeded_.fill(out);
  }
  int fills = 0;

 private:
  SeededRandom seeded_{11};
};

// Two lowercase digits per byte with leading zeros kept, so byte 10 becomes "0a". This is the form
// in which the tests expect the key to be stored.
std::string hex_of(const net::PickleKey& key) {
  std::string hex;
  for (const std::uint8_t byte : key) hex += fmt::format("{:02x}", byte);
  return hex;
}

// What the Secret Service holds for one of our entries, read past the store under test.
struct StoredItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string value;
  std::string content_type;
};

std::vector<StoredItem> items_of(std::string_view account) {
  // The table has no destroy functions and merely borrows its strings, so account_text must
  // outlive the search.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  std::string account_text(account);
  g_hash_table_insert(query, const_cast<char*>("account"), account_text.data());
  GError* error = nullptr;
  // The query names the account alone, so an item filed under another service would be found too.
  // SECRET_SEARCH_ALL is needed to see duplicates, since a search otherwise stops at one match,
  // and LOAD_SECRETS makes the values available to secret_item_get_secret below.
  GList* found = secret_service_search_sync(
      nullptr, nullptr, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  // The message is evaluated only when the check fails, so a null error is not dereferenced.
  EXPECT_EQ(error, nullptr) << error->message;
  std::vector<StoredItem> items;
  for (GList* at = found; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    StoredItem stored;
    gchar* label = secret_item_get_label(item);
    stored.label = label;
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      // Key and value belong to the table, so they are copied before it is released.
      stored.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // The length is passed on, so bytes after an embedded zero are kept as well.
      stored.value.assign(bytes, length);
      stored.content_type = secret_value_get_content_type(secret);
      secret_value_unref(secret);
    }
    items.push_back(std::move(stored));
  }
  // The caller owns both the list and a reference to each item.
  g_list_free_full(found, g_object_unref);
  return items;
}

// Writes raw bytes under our schema through libsecret, as another program could.
void store_raw(std::string_view account, std::string_view bytes) {
  static const SecretSchema schema = [] {
    // Zero-initialising leaves the name of the third attribute null, which ends the attribute
    // list.
    SecretSchema s{};
    s.name = kSecretSchemaName.data();
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  const std::string service(wire::kSessionCredentialService);
  const std::string account_text(account);
  // The null at the end closes the variable argument list; without it libsecret would read past
  // the arguments.
  GHashTable* attributes = secret_attributes_build(&schema, "service", service.c_str(), "account",
                                                   account_text.c_str(), nullptr);
  // The size is explicit because the bytes are arbitrary and need not end in a zero.
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  EXPECT_TRUE(secret_service_store_sync(nullptr, &schema, attributes, SECRET_COLLECTION_DEFAULT,
                                        "raw", value, nullptr, &error))
      << error->message;
  secret_value_unref(value);
  g_hash_table_unref(attributes);
}

class SecretServiceStore : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test too.
  void start(SessionKeyring::Services services) {
    auto started = SessionKeyring::start(services);
    ASSERT_TRUE(started) << started.error().to_string();
    keyring_ = std::move(*started);
  }
  // Declared before the store, so the store is destroyed first, while its bus is still running.
  std::unique_ptr<SessionKeyring> keyring_;
  SecretServiceCredentialStore store_;
};

TEST_F(SecretServiceStore, KeepsBothEntriesAsTextItemsWhoseLabelsAndAttributesHoldNoSecret) {
  ASSERT_NO_FATAL_FAILURE(start(SessionKeyring::Services::secret_service));
  EXPECT_EQ(net::load_stored_session(store_).error().to_string(), net::kSessionNotFound);

  ASSERT_TRUE(net::save_stored_session(store_, kSession));
  EXPECT_EQ(net::load_stored_session(store_), kSession);
  SeededRandom random(5);
  const auto key = net::load_or_create_pickle_key(store_, random);
  ASSERT_TRUE(key) << key.error().to_string();
  // A different seed would yield a different key, so equality shows that the second call took the
  // key from the store.
  SeededRandom other(6);
  EXPECT_EQ(net::load_or_create_pickle_key(store_, other), key) << "the stored key is read back";

  // Maps each account to the exact text its item must hold: the serialised session and the key in
  // hex.
  const std::map<std::string_view, std::string> values = {
      {net::kSessionAccount, wire::write_stored_session(kSession)},
      {net::kPickleKeyAccount, hex_of(*key)}};
  for (const auto& [account, value] : values) {
    SCOPED_TRACE(account);
    const auto items = items_of(account);
    ASSERT_EQ(items.size(), 1u);
    const StoredItem& item = items[0];
    EXPECT_EQ(item.value, value);
    EXPECT_EQ(item.content_type, "text/plain");
    EXPECT_EQ(item.label, secret_item_label(account));
    EXPECT_EQ(item.attributes, (std::map<std::string, std::string>{
                                   {"xdg:schema", std::string(kSecretSchemaName)},
                                   {"service", std::string(wire::kSessionCredentialService)},
                                   {"account", std::string(account)}}));
    // Labels and attributes are searched for both tokens and the key, whichever of the two entries
    // is being looked at.
    for (const std::string& secret :
         {kSession.access_token, kSession.refresh_token, hex_of(*key)}) {
      EXPECT_EQ(item.label.find(secret), std::string::npos);
      for (const auto& [name, text] : item.attributes)
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }
}

TEST_F(SecretServiceStore, ASecondSaveReplacesTheItem) {
  ASSERT_NO_FATAL_FAILURE(start(SessionKeyring::Services::secret_service));
  ASSERT_TRUE(net::save_stored_session(store_, kSession));
  wire::StoredSession renewed = kSession;
  renewed.access_token = "renewed";
  ASSERT_TRUE(net::save_stored_session(store_, renewed));
  EXPECT_EQ(net::load_stored_session(store_), renewed);
  // Loading the renewed session would not reveal a leftover item; the count does.
  EXPECT_EQ(items_of(net::kSessionAccount).size(), 1u);
}

TEST_F(SecretServiceStore, AValueThatIsNotUtf8IsBadEncodingAndNoSession) {
  ASSERT_NO_FATAL_FAILURE(start(SessionKeyring::Services::secret_service));
  // The byte 0xff cannot occur in UTF-8, so decoding fails at the first byte.
  store_raw(net::kSessionAccount, "\xff\xfe token");
  // Opening succeeds because the value is not judged until read(). The net function then reports
  // the unreadable entry as a missing session.
  auto entry = store_.open(net::kSessionAccount);
  ASSERT_TRUE(entry);
  const auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(net::credential_failure_of(read.error()), CredentialFailure::bad_encoding);
  EXPECT_EQ(net::load_stored_session(store_).error().to_string(), net::kSessionNotFound);
}

TEST_F(SecretServiceStore, ABusWithoutSecretServiceIsNoStorageAccessAndMakesNoKey) {
  ASSERT_NO_FATAL_FAILURE(start(SessionKeyring::Services::bus_only));
  // Opening an entry succeeds even without the service; the failure surfaces at read and at write.
  auto entry = store_.open(net::kPickleKeyAccount);
  ASSERT_TRUE(entry);
  const auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(net::credential_failure_of(read.error()), CredentialFailure::no_storage_access);
  const auto written = (*entry)->write("00");
  ASSERT_FALSE(written);
  EXPECT_EQ(net::credential_failure_of(written.error()), CredentialFailure::no_storage_access);

  EXPECT_EQ(net::load_stored_session(store_).error().to_string(), net::kSessionNotFound);
  CountingRandom random;
  EXPECT_EQ(net::load_or_create_pickle_key(store_, random).error().to_string(),
            net::kPickleKeyUnreadable);
  // The failed read must end the call before random bytes are drawn. Otherwise a passing outage
  // could lead to a new key in place of one that is still stored.
  EXPECT_EQ(random.fills, 0);
  EXPECT_EQ(net::save_stored_session(store_, kSession).error().to_string(), net::kSessionNotSaved);
}

TEST_F(SecretServiceStore, NoSessionBusIsNoStorageAccess) {
  test::TempDir folder;
  // No socket exists at this path, so connecting fails at once. The variable is restored before
  // the folder is removed, as locals are destroyed in reverse order.
  const test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (folder.path() / "no-bus").string());
  auto entry = store_.open(net::kSessionAccount);
  ASSERT_TRUE(entry);
  const auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(net::credential_failure_of(read.error()), CredentialFailure::no_storage_access);
}

}  // namespace
}  // namespace zb::backend
