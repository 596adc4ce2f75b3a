/*
 * Creates a device's signed key bundle together with its crypto state, and checks bundles that
 * come from elsewhere. Generation and verification both pass the unsigned fields through
 * encode_unsigned_key_bundle, so that encoder defines the exact bytes under the signature.
 * Changing its output makes signatures over the old bytes fail.
 */
#include "zb/crypto/key_bundle.hpp"

#include "zb/device_trust/ed25519.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto {

Result<CryptoState> generate_device_key_bundle(const Uuid& device_id, RandomSource& random) {
  auto account = Account::create(random);
  if (!account) return std::unexpected(account.error());
  if (auto generated = account->generate_fallback_key(random); !generated) {
    return std::unexpected(generated.error());
  }
  // Has to come before mark_keys_as_published, after which the account no longer reports this key
  // as unpublished.
  auto fallback_key = account->unpublished_fallback_key();
  if (!fallback_key) return std::unexpected(fallback_key.error());
  // Two layers are unwrapped: the outer result says whether the account could be read, the inner
  // optional whether it held a key. Both checks must pass before the double dereference below.
  if (!fallback_key->has_value()) return fail("the Olm account did not generate a fallback key");
  auto identity = account->identity_keys();
  if (!identity) return std::unexpected(identity.error());

  const UnsignedKeyBundle unsigned_bundle{kKeyBundleVersion, device_id, identity->curve25519,
                                          identity->ed25519, **fallback_key};
  const std::string signed_bytes = encode_unsigned_key_bundle(unsigned_bundle);
  auto signature = account->sign(
      std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()));
  if (!signature) return std::unexpected(signature.error());
  // Reached only once the signature exists, so a failed signing returns before the keys count as
  // published.
  account->mark_keys_as_published();

  DeviceKeyBundle bundle{unsigned_bundle.version,      unsigned_bundle.device_id,
                         unsigned_bundle.curve25519,   unsigned_bundle.ed25519,
                         unsigned_bundle.fallback_key, encode_signature_text(*signature)};
  return CryptoState{std::move(*account), std::move(bundle), {}, {}, device_id};
}

std::string encode_unsigned_key_bundle(const UnsignedKeyBundle& bundle) {
  return wire::write(bundle);
}

Status verify_device_key_bundle(const DeviceKeyBundle& bundle, const Uuid& expected_device_id) {
  // Binds the bundle to the device the caller asked for. A correctly signed bundle of another
  // device is refused here, before any key is decoded.
  if (bundle.version != kKeyBundleVersion || bundle.device_id != expected_device_id) {
    return fail("device key bundle binding mismatch");
  }
  // The decoded value is dropped, because this step only proves that the text is a well-formed
  // key. The same goes for the fallback key.
  if (auto key = decode_curve25519_key(bundle.curve25519); !key) {
    return std::unexpected(std::move(key.error()).wrap("invalid Curve25519 identity key"));
  }
  if (auto key = decode_curve25519_key(bundle.fallback_key); !key) {
    return std::unexpected(std::move(key.error()).wrap("invalid Curve25519 fallback key"));
  }
  auto signing_key = decode_ed25519_key(bundle.ed25519);
  if (!signing_key) {
    return std::unexpected(std::move(signing_key.error()).wrap("invalid Ed25519 identity key"));
  }
  auto signature = decode_signature_text(bundle.signature);
  if (!signature) {
    return std::unexpected(std::move(signature.error()).wrap("invalid bundle signature"));
  }
  // The signed bytes are rebuilt from the received fields, so a change to the version, id or any
  // key text breaks the signature. The verifying key is the bundle's own, so success does not tell
  // whose key it is.
  const std::string signed_bytes = encode_unsigned_key_bundle(bundle.unsigned_part());
  const std::span message(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()),
                          signed_bytes.size());
  if (!device_trust::verify_ed25519(*signing_key, message, *signature)) {
    return fail("device key bundle signature verification failed");
  }
  return {};
}

std::string encode_public_key_bundle(const CryptoState& state) {
  return wire::write(state.public_bundle);
}

Result<device_trust::DeviceBundle> decode_delivery_key_bundle(std::span<const std::uint8_t> bytes) {
  auto bundle = device_trust::decode_device_bundle(bytes);
  if (!bundle) return fail("delivery key bundle is not canonical MDTP v1");
  return *bundle;
}

}  // namespace zb::crypto
