/*
 * Computes what a Noise XX handshake must produce for given keys, prologue and payloads, so that
 * tests can compare another implementation byte for byte. run_xx drives one Symmetric state
 * through the three messages: public keys and ciphertexts go into the running hash, and X25519
 * results go through HKDF into the chaining key and the current cipher key. The order of these
 * steps is the protocol itself, and moving one changes what follows. A failed OpenSSL call throws
 * instead of returning a wrong value.
 */
#include "noise_reference.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace noise_reference {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Hashes a followed by b as one input, so mix_hash needs no joined buffer.
Key sha256(ByteView a, ByteView b) {
  Key out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int size = 0;
  check(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context.get(), a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(context.get(), b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(context.get(), out.data(), &size) == 1,
        "sha256");
  return out;
}

// RFC 5869 HKDF-SHA256 with salt = chaining key and empty info; two 32-byte outputs.
std::pair<Key, Key> hkdf(const Key& chaining_key, ByteView input) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                         EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                     EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  // An empty input may have a null data pointer; this byte gives OpenSSL a real address to go with
  // length 0.
  std::uint8_t empty = 0;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(chaining_key.data()), 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        input.empty() ? &empty : const_cast<std::uint8_t*>(input.data()),
                                        input.size()),
      OSSL_PARAM_construct_end(),
  };
  // One 64-byte derivation supplies both keys: bytes 0 to 31 become the first, bytes 32 to 63 the
  // second.
  std::array<std::uint8_t, 64> out{};
  check(EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1, "hkdf");
  std::pair<Key, Key> keys;
  std::memcpy(keys.first.data(), out.data(), 32);
  std::memcpy(keys.second.data(), out.data() + 32, 32);
  return keys;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey private_pkey(const Key& key) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()),
              EVP_PKEY_free);
}

// X25519 gives the same secret from either side's private key, so run_xx may use whichever pair is
// at hand.
Key dh(const Key& private_key, const Key& public_key) {
  PKey local = private_pkey(private_key);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32),
            EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(local.get(), nullptr), EVP_PKEY_CTX_free);
  Key out{};
  std::size_t size = out.size();
  check(EVP_PKEY_derive_init(context.get()) == 1 &&
            EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(context.get(), out.data(), &size) == 1 && size == 32,
        "x25519");
  return out;
}

ByteView view(const Key& key) { return key; }

// The symmetric state of the protocol, one field per variable of its description.
struct Symmetric {
  Key ck{};
  Key h{};
  Key k{};
  // False until the first mix_key; up to then encrypt_and_hash passes the plaintext through
  // without a tag.
  bool has_k = false;
  std::uint64_t n = 0;

  void mix_hash(ByteView data) { h = sha256(h, data); }
  void mix_key(const Key& input) {
    auto [next_ck, temp_k] = hkdf(ck, input);
    ck = next_ck;
    k = temp_k;
    has_k = true;
    // The counter restarts with a new key, so a key and nonce pair is not repeated.
    n = 0;
  }
  // The hash so far is the associated data, and the ciphertext is mixed in only afterwards.
  // Hashing the ciphertext rather than the plaintext lets a reader follow the same steps before
  // decrypting.
  void encrypt_and_hash(ByteView plaintext, Bytes& out) {
    const Bytes ciphertext = has_k ? seal(k, n++, h, plaintext) : Bytes(plaintext.begin(), plaintext.end());
    mix_hash(ciphertext);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  }
};

}  // namespace

Key x25519_public(const Key& private_key) {
  PKey pkey = private_pkey(private_key);
  Key out{};
  std::size_t size = out.size();
  check(EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &size) == 1, "public key");
  return out;
}

Bytes seal(const Key& key, std::uint64_t counter, ByteView ad, ByteView plaintext) {
  std::array<std::uint8_t, 12> nonce{};
  // Bytes 0 to 3 stay zero. Counter 258 is 0x0102, so nonce[4] is 2 and nonce[5] is 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  Bytes out(plaintext.size() + 16);
  int size = 0;
  int final_size = 0;
  // The order is fixed: associated data with a null output, then plaintext, then the final call,
  // and only then can the tag be fetched. It lands right behind the ciphertext.
  check(EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(context.get(), nullptr, &size, ad.data(),
                                             static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(context.get(), out.data(), &size, plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(context.get(), out.data() + size, &final_size) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16,
                                out.data() + plaintext.size()) == 1,
        "seal");
  return out;
}

Run run_xx(const Keys& keys, ByteView prologue, ByteView payload_1, ByteView payload_2,
           ByteView payload_3) {
  // Both sides keep the same symmetric state; one copy stands for both.
  Symmetric state;
  constexpr std::string_view name = "Noise_XX_25519_ChaChaPoly_SHA256";
  // The name is exactly 32 bytes long, so it fills h directly, without padding or hashing.
  std::memcpy(state.h.data(), name.data(), 32);
  state.ck = state.h;
  state.mix_hash(prologue);

  const Key ie = x25519_public(keys.initiator_ephemeral);
  const Key is = x25519_public(keys.initiator_static);
  const Key re = x25519_public(keys.responder_ephemeral);
  const Key rs = x25519_public(keys.responder_static);
  Run run;

  // -> e
  run.message_1.assign(ie.begin(), ie.end());
  state.mix_hash(ie);
  state.encrypt_and_hash(payload_1, run.message_1);

  // <- e, ee, s, es
  run.message_2.assign(re.begin(), re.end());
  state.mix_hash(re);
  // The first key comes from both ephemeral keys, so the responder's static key takes 48 bytes in
  // message 2: 32 plus the tag.
  state.mix_key(dh(keys.responder_ephemeral, ie));
  state.encrypt_and_hash(view(rs), run.message_2);
  state.mix_key(dh(keys.responder_static, ie));
  // Uses counter 0 of the key just mixed in. The initiator's static key in message 3 is sealed
  // under the same key with counter 1.
  state.encrypt_and_hash(payload_2, run.message_2);

  // -> s, se
  state.encrypt_and_hash(view(is), run.message_3);
  state.mix_key(dh(keys.initiator_static, re));
  state.encrypt_and_hash(payload_3, run.message_3);

  run.handshake_hash = state.h;
  // The split runs HKDF with empty input; the first output is the initiator's sending key, the
  // second the responder's.
  std::tie(run.initiator_to_responder, run.responder_to_initiator) = hkdf(state.ck, {});
  return run;
}

}  // namespace noise_reference
