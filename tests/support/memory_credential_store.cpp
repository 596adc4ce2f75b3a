/*
 * Keeps credentials, scripted failures and call counts in one map of accounts, guarded by the
 * store's mutex. open() hands out entries that hold no data of their own: they refer back to the
 * store and look their account up on each call, so a failure switched on later also reaches
 * entries that are already open.
 */
#include "support/memory_credential_store.hpp"

#include <utility>

namespace zb::test {

// Refers to the store without owning it, so the store must outlive its entries.
class MemoryCredentialStore::Entry final : public net::CredentialEntry {
 public:
  Entry(MemoryCredentialStore& store, std::string account)
      : store_(store), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    const std::lock_guard lock(store_.mutex_);
    Account& account = store_.accounts_[account_];
    // Counted ahead of the failure check, so failed attempts show in reads() too; write() does the
    // same.
    ++account.reads;
    if (account.read_failure) {
      return std::unexpected(
          net::credential_error(*account.read_failure, "the credential entry cannot be read"));
    }
    return account.value;
  }

  Status write(std::string_view value) override {
    const std::lock_guard lock(store_.mutex_);
    Account& account = store_.accounts_[account_];
    ++account.writes;
    if (account.write_fails) {
      return std::unexpected(net::credential_error(net::CredentialFailure::platform_failure,
                                                   "the credential entry cannot be written"));
    }
    account.value = std::string(value);
    return {};
  }

 private:
  MemoryCredentialStore& store_;
  std::string account_;
};

Result<std::unique_ptr<net::CredentialEntry>> MemoryCredentialStore::open(
    std::string_view account) {
  const std::lock_guard lock(mutex_);
  // Looked up without operator[], so opening an account does not create it.
  const auto found = accounts_.find(account);
  if (found != accounts_.end() && found->second.open_fails) {
    return fail("the credential entry cannot be opened");
  }
  return std::make_unique<Entry>(*this, std::string(account));
}

std::optional<std::string> MemoryCredentialStore::value(std::string_view account) const {
  const std::lock_guard lock(mutex_);
  const auto found = accounts_.find(account);
  // An unknown account and a known one without a value look the same to the caller.
  return found == accounts_.end() ? std::nullopt : found->second.value;
}

// Bypasses the scripted write failure and the write count, so a test can prepare a value without
// disturbing either.
void MemoryCredentialStore::set_value(std::string_view account, std::string_view value) {
  const std::lock_guard lock(mutex_);
  accounts_[std::string(account)].value = std::string(value);
}

void MemoryCredentialStore::fail_open(std::string_view account) {
  const std::lock_guard lock(mutex_);
  accounts_[std::string(account)].open_fails = true;
}

void MemoryCredentialStore::fail_read(std::string_view account, net::CredentialFailure kind) {
  const std::lock_guard lock(mutex_);
  accounts_[std::string(account)].read_failure = kind;
}

void MemoryCredentialStore::fail_write(std::string_view account, bool fails) {
  const std::lock_guard lock(mutex_);
  accounts_[std::string(account)].write_fails = fails;
}

int MemoryCredentialStore::reads(std::string_view account) const {
  const std::lock_guard lock(mutex_);
  const auto found = accounts_.find(account);
  // An account that was never touched counts as 0.
  return found == accounts_.end() ? 0 : found->second.reads;
}

int MemoryCredentialStore::writes(std::string_view account) const {
  const std::lock_guard lock(mutex_);
  const auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.writes;
}

}  // namespace zb::test
