#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zb/net/credential_store.hpp"

namespace zb::net {

// The test double of the credential store: values in memory, and failures that a test
// switches on per account. Safe to share between threads.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open(std::string_view account) override;

  std::optional<std::string> value(std::string_view account) const;
  void set_value(std::string_view account, std::string_view value);

  // Opening the account's entry fails with `text` (the store's own error text).
  void fail_open(std::string_view account, std::string text);
  // Reading the entry fails although it may hold a value.
  void fail_read(std::string_view account);
  // Writing the entry fails; the stored value stays.
  void fail_write(std::string_view account);

  // How often the account's entry was read.
  int reads(std::string_view account) const;

 private:
  class Entry;
  struct Account {
    std::optional<std::string> value;
    std::optional<std::string> open_failure;
    bool read_fails = false;
    bool write_fails = false;
    int reads = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace zb::net
