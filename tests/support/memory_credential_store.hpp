#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zb/net/credential_store.hpp"

namespace zb::test {

// The in-memory double of the credential store for unit tests: values in memory, and failures
// that a test switches on per account. Safe to share between threads.
class MemoryCredentialStore final : public net::CredentialStore {
 public:
  Result<std::unique_ptr<net::CredentialEntry>> open(std::string_view account) override;

  std::optional<std::string> value(std::string_view account) const;
  void set_value(std::string_view account, std::string_view value);

  // Opening the account's entry fails.
  void fail_open(std::string_view account);
  // Reading the entry fails with `kind` although it may hold a value.
  void fail_read(std::string_view account,
                 net::CredentialFailure kind = net::CredentialFailure::platform_failure);
  // Writing the entry fails (or, with false, works again); the stored value stays.
  void fail_write(std::string_view account, bool fails = true);

  // How often the account's entry was read and written.
  int reads(std::string_view account) const;
  int writes(std::string_view account) const;

 private:
  class Entry;
  struct Account {
    std::optional<std::string> value;
    bool open_fails = false;
    std::optional<net::CredentialFailure> read_failure;
    bool write_fails = false;
    int reads = 0;
    int writes = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace zb::test
