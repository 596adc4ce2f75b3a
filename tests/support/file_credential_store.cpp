/*
 * Keeps credential entries and scripted failures as lines of text in one file. Every operation
 * passes through with_accounts(), which takes the lock, parses the whole file into a map, runs a
 * callback on it and, if the callback reports a change, writes the map back. Nothing is cached:
 * the store and the entries it opens hold just the path (an entry also its account name), so each
 * call sees what other processes have done in the meantime.
 */
#include "support/file_credential_store.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace zb::test {
namespace {

using net::CredentialFailure;

// One account's line of the file: "account value <hex>", "account fail-open",
// "account fail-read <kind number>" or "account fail-write", one fact a line.
struct Account {
  // Empty means that the account has no value line, which reads as "nothing stored" and not as an
  // error.
  std::optional<std::string> value;
  bool open_fails = false;
  std::optional<CredentialFailure> read_failure;
  bool write_fails = false;
};
using Accounts = std::map<std::string, Account, std::less<>>;

// Faults of the file itself, and scripted write refusals, are reported as platform failures;
// scripted read failures carry their own kind instead.
Error file_error(std::string what) {
  return net::credential_error(CredentialFailure::platform_failure,
                               "credential file: " + std::move(what));
}

// Hexadecimal because a value may hold blanks, line breaks or any other byte, which would break a
// format split at white space. sodium_bin2hex also writes a final NUL, so "ab" needs 5 characters,
// and pop_back() leaves "6162".
std::string to_hex(std::string_view bytes) {
  std::string hex(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();
  return hex;
}

// Takes the whole text or nothing: "6162" gives "ab", while "616" (odd length) and "61zz" (not
// hexadecimal) give nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  std::size_t length = 0;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                     hex.size(), nullptr, &length, nullptr) != 0 ||
      length != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

// Facts about one account may stand on several lines and are merged into one map element; a second
// value line replaces the first.
Result<Accounts> parse(const std::string& text) {
  Accounts accounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string name, fact, argument;
    words >> name >> fact >> argument;
    Account& account = accounts[name];
    if (fact == "value") {
      account.value = from_hex(argument);
      if (!account.value) return std::unexpected(file_error("a value is not hexadecimal"));
    } else if (fact == "fail-open") {
      account.open_fails = true;
    } else if (fact == "fail-read") {
      int kind = 0;
      if (std::from_chars(argument.data(), argument.data() + argument.size(), kind).ec !=
          std::errc()) {
        return std::unexpected(file_error("a failure kind is not a number"));
      }
      // The number is the enumerator's underlying value, as format() writes it, so programs that
      // share a file must agree on the enumeration.
      account.read_failure = static_cast<CredentialFailure>(kind);
    } else if (fact == "fail-write") {
      account.write_fails = true;
    } else {
      // An unknown fact fails the whole parse; skipping it would lose the line at the next
      // rewrite.
      return std::unexpected(file_error("unknown line"));
    }
  }
  return accounts;
}

// The inverse of parse(). An account with value "hi" and read failure 2 becomes "bob value 6869"
// and "bob fail-read 2" if its name is bob; an account without any fact leaves no line and so
// vanishes from the file.
std::string format(const Accounts& accounts) {
  std::string text;
  for (const auto& [name, account] : accounts) {
    if (account.value) text += name + " value " + to_hex(*account.value) + "\n";
    if (account.open_fails) text += name + " fail-open\n";
    if (account.read_failure) {
      text += name + " fail-read " + std::to_string(static_cast<int>(*account.read_failure)) + "\n";
    }
    if (account.write_fails) text += name + " fail-write\n";
  }
  return text;
}

// Holds the file's lock (a lock file beside it, which the renames never replace).
class FileLock {
 public:
  // Blocks until the lock is free. flock() belongs to the open file, and each instance opens its
  // own, so threads of one process exclude each other too; for the same reason, taking the lock
  // again for the same path while holding it would hang.
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      // A descriptor without the lock is given up, so that held() is true only with the lock in
      // hand.
      fd_ = -1;
    }
  }
  ~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Runs `change` on the accounts under the lock; writes the file back when it returns true.
Result<Accounts> with_accounts(const std::filesystem::path& path,
                               const std::function<Status(Accounts&, bool& changed)>& change) {
  // Held from the read to the rename, so two processes that change the file at once cannot lose
  // each other's change. `change` must not call back into anything that locks the same path.
  const FileLock lock(path);
  if (!lock.held()) return std::unexpected(file_error("cannot be locked"));
  std::string text;
  // A file that does not exist yet counts as one without accounts; the first change creates it.
  if (std::ifstream in(path, std::ios::binary); in) {
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
  }
  auto accounts = parse(text);
  if (!accounts) return accounts;
  bool changed = false;
  // When `change` fails, the file stays as it was, whatever was done to the map.
  if (auto done = change(*accounts, changed); !done) return std::unexpected(done.error());
  if (!changed) return accounts;
  // Beside the target, so the rename stays within one file system and replaces the file in a
  // single step. A fixed name is enough because the lock admits one writer at a time.
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << format(*accounts);
    // Flushed here to learn of write errors while the old file is still in place; the stream
    // closes with this block, ahead of the rename.
    if (!out.flush()) return std::unexpected(file_error("cannot be written"));
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) return std::unexpected(file_error("cannot be replaced"));
  return accounts;
}

Status change_account(const std::filesystem::path& path, std::string_view name,
                      const std::function<void(Account&)>& change) {
  auto done = with_accounts(path, [&](Accounts& accounts, bool& changed) -> Status {
    // Creates the account if the file does not name it yet, so failures can be scripted before any
    // value exists.
    change(accounts[std::string(name)]);
    changed = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Holds copies of path and name and no reference to the store, so an entry may outlive the store
// that opened it.
class FileEntry final : public net::CredentialEntry {
 public:
  FileEntry(std::filesystem::path path, std::string account)
      : path_(std::move(path)), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    auto accounts = with_accounts(path_, [](Accounts&, bool&) -> Status { return {}; });
    if (!accounts) return std::unexpected(accounts.error());
    const auto found = accounts->find(account_);
    if (found == accounts->end()) return std::nullopt;
    const Account& account = found->second;
    // A scripted failure comes before the stored value, so a readable value is hidden by it.
    if (account.read_failure) {
      return std::unexpected(net::credential_error(*account.read_failure, "scripted failure"));
    }
    // Checked on reading and not on storing, which lets set_value() plant bad bytes. This check
    // refuses a NUL byte as well.
    if (account.value &&
        !g_utf8_validate_len(account.value->data(), account.value->size(), nullptr)) {
      return std::unexpected(
          net::credential_error(CredentialFailure::bad_encoding, "the value is not UTF-8"));
    }
    return account.value;
  }

  Status write(std::string_view value) override {
    auto done = with_accounts(path_, [&](Accounts& accounts, bool& changed) -> Status {
      Account& account = accounts[account_];
      // Refused before the value is touched, and the error keeps with_accounts() from writing, so
      // the old value remains.
      if (account.write_fails) return std::unexpected(file_error("scripted refusal"));
      account.value = std::string(value);
      changed = true;
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  std::filesystem::path path_;
  std::string account_;
};

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

Result<std::unique_ptr<net::CredentialEntry>> FileCredentialStore::open(std::string_view account) {
  // Name and fact are separated by a blank and facts by line breaks, so "a b" would be read back
  // as account "a" with the fact "b".
  if (account.empty() || account.find_first_of(" \n") != std::string_view::npos) {
    return fail("an account name without blanks is needed");
  }
  auto accounts = with_accounts(path_, [](Accounts&, bool&) -> Status { return {}; });
  if (!accounts) return std::unexpected(accounts.error());
  const auto found = accounts->find(account);
  if (found != accounts->end() && found->second.open_fails) return fail("scripted failure");
  // An account that the file does not know opens all the same; its first read finds no value.
  return std::make_unique<FileEntry>(path_, std::string(account));
}

Status FileCredentialStore::set_value(std::string_view account, std::string_view bytes) {
  return change_account(path_, account, [&](Account& a) { a.value = std::string(bytes); });
}

// Returns the raw bytes past scripted failures and the UTF-8 check, so a test can see what is
// really stored.
Result<std::optional<std::string>> FileCredentialStore::value(std::string_view account) const {
  auto accounts = with_accounts(path_, [](Accounts&, bool&) -> Status { return {}; });
  if (!accounts) return std::unexpected(accounts.error());
  const auto found = accounts->find(account);
  if (found == accounts->end()) return std::nullopt;
  return found->second.value;
}

Status FileCredentialStore::fail_open(std::string_view account) {
  return change_account(path_, account, [](Account& a) { a.open_fails = true; });
}

Status FileCredentialStore::fail_read(std::string_view account, CredentialFailure kind) {
  return change_account(path_, account, [&](Account& a) { a.read_failure = kind; });
}

Status FileCredentialStore::fail_write(std::string_view account) {
  return change_account(path_, account, [](Account& a) { a.write_fails = true; });
}

}  // namespace zb::test
