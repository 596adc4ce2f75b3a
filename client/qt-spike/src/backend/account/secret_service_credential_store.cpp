/*
 * Keeps credentials as items of the desktop's Secret Service, through libsecret. Opening an entry
 * only checks the account name; the bus is not touched until the entry reads or writes. Both
 * operations take the same mutex, get a service from connect_service and address their item by the
 * same schema and attributes, so a read finds what a write stored. Errors reported by the service
 * calls go through failure_of, which decides between no storage access and a platform failure.
 */
#include "backend/account/secret_service_credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <mutex>
#include <utility>

#include "zb/wire/records/session.hpp"

namespace zb::backend {
namespace {

using net::CredentialFailure;

// unique_ptr does not call its deleter for a null pointer, so none of these deleters checks for
// one.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
// Gives up one reference only; an object that GLib or libsecret also holds lives on.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// A search hands over both the list and a reference to each item in it, so both are released.
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemListFree>;

// Static, so the pointer given to libsecret stays valid. `SecretSchema s{}` zeroes the unused
// attribute slots, and the first one without a name ends the list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    // The view covers a whole string literal, so its data ends in the terminator that a C string
    // needs.
    s.name = kSecretSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The kind of a GLib or libsecret error. The detail names the error, never its message.
Error failure_of(const GError& error) {
  // Codes are unique only within their domain, so each is compared together with it. The listed
  // ones mean the storage cannot be reached now: no service, one that does not start, a closed
  // connection, a cancelled call or a locked collection.
  const bool unreachable =
      (error.domain == G_DBUS_ERROR &&
       (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
        error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error.code == G_DBUS_ERROR_NO_SERVER ||
        error.code == G_DBUS_ERROR_DISCONNECTED ||
        error.code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
        error.code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
        error.code == G_DBUS_ERROR_SPAWN_CHILD_EXITED)) ||
      (error.domain == G_IO_ERROR &&
       (error.code == G_IO_ERROR_CLOSED || error.code == G_IO_ERROR_CANCELLED)) ||
      (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED);
  std::string detail;
  if (g_dbus_error_is_remote_error(&error)) {
    // GLib allocates this name for the caller, so it is copied into `detail` and then freed.
    char* name = g_dbus_error_get_remote_error(&error);
    detail = name;
    g_free(name);
  } else {
    detail = fmt::format("{} {}", g_quark_to_string(error.domain), error.code);
  }
  return net::credential_error(
      unreachable ? CredentialFailure::no_storage_access : CredentialFailure::platform_failure,
      "Secret Service: " + detail);
}

// Held around every use of libsecret and GDBus: the calls of different threads are ordered by
// a lock that ThreadSanitizer sees, rather than by GLib's own locks inside the uninstrumented
// libraries, and a connection is never replaced under another thread's call.
std::mutex& secret_service_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The Secret Service on the current session bus, for a caller that holds
// secret_service_mutex(). A lost bus connection never ends the program, and a service object
// that still talks over a closed or replaced connection is dropped and opened again.
Result<ServicePtr> connect_service() {
  GError* raw = nullptr;
  // The session connection is shared by the whole process; ConnectionPtr drops only the reference
  // taken here.
  const ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    const ErrorPtr error(raw);
    return std::unexpected(
        net::credential_error(CredentialFailure::no_storage_access, "no session bus"));
  }
  // GIO turns exit-on-close on for shared bus connections, and a lost bus would then end the
  // process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  if (g_dbus_connection_is_closed(bus.get())) {
    return std::unexpected(net::credential_error(CredentialFailure::no_storage_access,
                                                 "the session bus connection is closed"));
  }
  // libsecret caches its service object, so the first attempt may get one tied to an older
  // connection. Disconnecting clears that cache and the second attempt gets a new object. If that
  // one does not match either, the call gives up instead of looping.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) {
      const ErrorPtr error(raw);
      return std::unexpected(failure_of(*error));
    }
    // This pointer is borrowed from the proxy, so it is not wrapped for release and is used only
    // while `service` is held.
    GDBusConnection* used = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    if (used == bus.get() && !g_dbus_connection_is_closed(used)) return service;
    service.reset();
    secret_service_disconnect();
  }
  return std::unexpected(net::credential_error(CredentialFailure::no_storage_access,
                                               "the session bus connection is closed"));
}

// Holds just the account name. No connection is kept between calls, so an entry can outlive a
// restart of the service.
class SecretServiceEntry final : public net::CredentialEntry {
 public:
  explicit SecretServiceEntry(std::string account) : account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    const std::lock_guard lock(secret_service_mutex());
    auto service = connect_service();
    if (!service) return std::unexpected(std::move(service.error()));
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL the search returns at most one item. UNLOCK may prompt the user
    // and blocks this thread meanwhile, with the mutex held; LOAD_SECRETS is what makes the value
    // available below.
    const ItemsPtr items(secret_service_search_sync(
        service->get(), credential_schema(), attributes().get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw));
    // The list is null both on an error and when nothing matches, so the error is tested first.
    // Otherwise a failed search would pass for a missing credential.
    if (raw != nullptr) {
      const ErrorPtr error(raw);
      return std::unexpected(failure_of(*error));
    }
    if (!items) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items->data);
    // An unlock that the user dismisses need not raise an error, so the item's own state is asked
    // before its value.
    if (secret_item_get_locked(item)) {
      return std::unexpected(
          net::credential_error(CredentialFailure::no_storage_access, "the item stays locked"));
    }
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      return std::unexpected(net::credential_error(CredentialFailure::platform_failure,
                                                   "the item's value was not loaded"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Works on the given length and also refuses a NUL byte inside the value.
    if (!g_utf8_validate_len(bytes, length, nullptr)) {
      return std::unexpected(
          net::credential_error(CredentialFailure::bad_encoding, "the value is not UTF-8"));
    }
    // `bytes` belongs to `value`, which is released on return, so the caller gets a copy.
    return std::string(bytes, length);
  }

  Status write(std::string_view text) override {
    const std::lock_guard lock(secret_service_mutex());
    auto service = connect_service();
    if (!service) return std::unexpected(std::move(service.error()));
    // The size is passed because a string_view need not end in a terminator.
    const ValuePtr value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string label = secret_item_label(account_);
    GError* raw = nullptr;
    // An item with the same attributes in the collection is updated, so writing again replaces the
    // value and adds no second item.
    if (!secret_service_store_sync(service->get(), credential_schema(), attributes().get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                   &raw)) {
      const ErrorPtr error(raw);
      // A failure without an error object is answered here, since failure_of would dereference
      // null.
      if (!error) {
        return std::unexpected(
            net::credential_error(CredentialFailure::platform_failure, "the item was not stored"));
      }
      return std::unexpected(failure_of(*error));
    }
    return {};
  }

 private:
  std::string account_;

  // The table holds its own copies of the strings, so the local `service` may go out of scope. The
  // closing nullptr ends the variable argument list.
  AttributesPtr attributes() const {
    const std::string service(wire::kSessionCredentialService);
    return AttributesPtr(secret_attributes_build(credential_schema(), "service", service.c_str(),
                                                 "account", account_.c_str(), nullptr));
  }
};

}  // namespace

std::string secret_item_label(std::string_view account) {
  return fmt::format("Zembrik: {}.{}", account, wire::kSessionCredentialService);
}

Result<std::unique_ptr<net::CredentialEntry>> SecretServiceCredentialStore::open(
    std::string_view account) {
  // The account later goes to libsecret as a C string, which ends at the first NUL: "a", NUL, "b"
  // would address the entry of "a". Such names are refused here.
  if (account.empty() || account.find('\0') != std::string_view::npos ||
      !g_utf8_validate_len(account.data(), account.size(), nullptr)) {
    return fail("a credential entry needs an account name of UTF-8 text");
  }
  return std::make_unique<SecretServiceEntry>(std::string(account));
}

}  // namespace zb::backend
