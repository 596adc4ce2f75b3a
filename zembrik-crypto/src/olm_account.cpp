/*
 * Wraps a libolm account, which holds a device's long-term identity keys and its fallback key. The
 * object lives inside a buffer owned by the wrapper, and create or unpickle must fill it before
 * the other operations make sense. Most calls follow one pattern: ask libolm for a length, provide
 * a buffer of that size, then check the result for the error value and fetch the message from the
 * account.
 */
#include "olm_support.hpp"
#include "zb/crypto/olm.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto {
namespace {

Error account_error(const ::OlmAccount* account) {
  return Error(olm_account_last_error(account));
}

}  // namespace

// Wipes the account but frees nothing, because the storage belongs to memory_.
void detail::ClearAccount::operator()(::OlmAccount* account) const {
  olm_clear_account(account);
}

// The handle points into memory_, so memory_ must be declared before handle_: it is then
// initialised first and destroyed last, after the wipe. A move has to keep the buffer at the same
// address.
Account::Account() : memory_(olm_account_size()), handle_(olm_account(memory_.data())) {}

Result<Account> Account::create(RandomSource& random) {
  Account account;
  auto seed = detail::random_bytes(random, olm_create_account_random_length(account.handle_.get()));
  if (detail::olm_failed(olm_create_account(account.handle_.get(), seed.data(), seed.size()))) {
    return std::unexpected(account_error(account.handle_.get()));
  }
  return account;
}

Result<Account> Account::unpickle(std::string_view pickle, const PickleKey& key) {
  Account account;
  std::string input = detail::scratch_copy(pickle);
  // libolm decodes and decrypts the pickle in place, hence the private copy. A wrong key or
  // damaged text ends in the error below, and the half-filled account is discarded.
  if (detail::olm_failed(olm_unpickle_account(account.handle_.get(), key.bytes().data(),
                                              key.bytes().size(), input.data(), input.size()))) {
    return std::unexpected(account_error(account.handle_.get()));
  }
  return account;
}

Result<std::string> Account::pickle(const PickleKey& key) const {
  std::string out(olm_pickle_account_length(handle_.get()), '\0');
  const std::size_t length = olm_pickle_account(handle_.get(), key.bytes().data(),
                                                key.bytes().size(), out.data(), out.size());
  if (detail::olm_failed(length)) return std::unexpected(account_error(handle_.get()));
  // The buffer was sized by libolm's own estimate, so it is cut to the length actually written.
  out.resize(length);
  return out;
}

Result<IdentityKeyTexts> Account::identity_keys() const {
  std::string json(olm_account_identity_keys_length(handle_.get()), '\0');
  const std::size_t length = olm_account_identity_keys(handle_.get(), json.data(), json.size());
  if (detail::olm_failed(length)) return std::unexpected(account_error(handle_.get()));
  json.resize(length);
  return wire::in_context(wire::read<IdentityKeyTexts>(json), "read Olm identity keys");
}

Status Account::generate_fallback_key(RandomSource& random) {
  auto seed =
      detail::random_bytes(random, olm_account_generate_fallback_key_random_length(handle_.get()));
  if (detail::olm_failed(
          olm_account_generate_fallback_key(handle_.get(), seed.data(), seed.size()))) {
    return std::unexpected(account_error(handle_.get()));
  }
  return {};
}

// The implementation writes {"curve25519":{"<key id>":"<key text>"}}, with an empty inner
// object when there is no unpublished fallback key.
Result<std::optional<std::string>> Account::unpublished_fallback_key() const {
  std::string json(olm_account_unpublished_fallback_key_length(handle_.get()), '\0');
  const std::size_t length =
      olm_account_unpublished_fallback_key(handle_.get(), json.data(), json.size());
  if (detail::olm_failed(length)) return std::unexpected(account_error(handle_.get()));
  json.resize(length);
  auto value = wire::in_context(wire::parse_value(json), "read Olm fallback key");
  if (!value) return std::unexpected(value.error());
  const wire::Value* keys = value->find("curve25519");
  // A missing member and one that is not an object both end up as null, and so share one error.
  const auto* by_id = keys == nullptr ? nullptr : keys->get_if<wire::Value::Object>();
  if (by_id == nullptr) return fail("read Olm fallback key: no curve25519 member");
  // An empty object is a normal answer, not an error: it is what comes back once the keys are
  // marked as published.
  if (by_id->empty()) return std::optional<std::string>();
  // The first entry is taken and its key id dropped, so {"curve25519":{"AAAAAQ":"abc"}} yields
  // "abc".
  const auto* text = by_id->begin()->second.get_if<std::string>();
  if (text == nullptr) return fail("read Olm fallback key: the key is not a text");
  return std::optional<std::string>(*text);
}

void Account::mark_keys_as_published() {
  olm_account_mark_keys_as_published(handle_.get());
}

Result<Signature> Account::sign(std::span<const std::uint8_t> message) const {
  std::string text(olm_account_signature_length(handle_.get()), '\0');
  const std::size_t length =
      olm_account_sign(handle_.get(), message.data(), message.size(), text.data(), text.size());
  if (detail::olm_failed(length)) return std::unexpected(account_error(handle_.get()));
  text.resize(length);
  // libolm writes the signature as base64 text, 86 characters for 64 bytes, so it is decoded back
  // to raw bytes for the callers.
  return decode_signature_text(text);
}

}  // namespace zb::crypto
