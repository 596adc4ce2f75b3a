#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zb/net/credential_store.hpp"

namespace zb::test {

// The file-backed double of the credential store for whole test programs: every entry's raw
// bytes and its scripted failures live in one file, so two processes (or a restarted backend)
// naming the same file share the entries. Each call locks the file, reads it whole, and a
// change is written to a temporary name and renamed over it.
class FileCredentialStore final : public net::CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path path);

  Result<std::unique_ptr<net::CredentialEntry>> open(std::string_view account) override;

  const std::filesystem::path& path() const { return path_; }

  // Scripting, kept in the file so that every process sees it. `bytes` need not be UTF-8:
  // such a value reads as bad encoding.
  Status set_value(std::string_view account, std::string_view bytes);
  Result<std::optional<std::string>> value(std::string_view account) const;
  Status fail_open(std::string_view account);
  Status fail_read(std::string_view account, net::CredentialFailure kind);
  Status fail_write(std::string_view account);

 private:
  std::filesystem::path path_;
};

}  // namespace zb::test
