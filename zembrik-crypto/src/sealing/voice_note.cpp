// Voice notes: a fixed MIME type, a minimum duration, and associated data as a JSON object.

#include "zb/crypto/sealing/voice_note.hpp"

#include <fmt/format.h>

#include "aead.hpp"
#include "content_seal.hpp"
#include "zb/base/json_escape.hpp"

namespace zb::crypto {
namespace {

// {"version":1,"conversation_id":..,"client_event_id":..,"mime":..,"duration_ms":..,
//  "plaintext_size":..}
std::string voice_note_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                           std::uint32_t duration_ms, std::uint64_t plaintext_size) {
  // Doubled braces print as single ones. The MIME type brings its own quotation marks from
  // json_string, while the ids are quoted here. Field order and spacing are part of what is
  // authenticated and must not change.
  return fmt::format(
      "{{\"version\":1,\"conversation_id\":\"{}\",\"client_event_id\":\"{}\",\"mime\":{},"
      "\"duration_ms\":{},\"plaintext_size\":{}}}",
      conversation_id.to_string(), client_event_id.to_string(),
      json_string(kVoiceNoteMime), duration_ms, plaintext_size);
}

}  // namespace

// Seals a whole recording under its own key and nonce. The duration is taken from the caller, not
// measured from the audio, and is authenticated as given.
Result<SealedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav,
                                           const Uuid& conversation_id, const Uuid& client_event_id,
                                           std::uint32_t duration_ms, RandomSource& random) {
  if (wav.empty()) return fail("voice note cannot be empty");
  // Exactly 1000 ms is accepted and 999 ms is not. The message repeats the number, so it must
  // follow the constant.
  if (duration_ms < kMinVoiceNoteDurationMs) {
    return fail("voice note duration must be at least 1000 ms");
  }
  const std::string aad = voice_note_aad(conversation_id, client_event_id, duration_ms, wav.size());
  auto sealed = sealing::seal_fresh(wav, aad, random, "encrypt voice note");
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  SealedVoiceNote out;
  out.ciphertext = std::move(sealed->ciphertext);
  // Computed from the unencrypted audio, and only once sealing has succeeded, so a failure does
  // not spend the work.
  out.waveform = voice_note_waveform(wav);
  out.ciphertext_sha256 = std::move(sealed->ciphertext_sha256);
  out.conversation_id = conversation_id;
  out.client_event_id = client_event_id;
  out.plaintext_size = wav.size();
  out.key = sealed->key;
  out.nonce = sealed->nonce;
  out.duration_ms = duration_ms;
  return out;
}

// Turns a sealed note into its message record once the blob id is known. The ciphertext is
// represented only by size and digest, so its bytes must have been taken before this call.
wire::VoiceNoteContent voice_note_content_from_sealed(SealedVoiceNote&& sealed,
                                                      const Uuid& blob_id) {
  // The const local owns the sealed value until return; the fields are copied from it, and the key
  // and nonce are converted to text.
  const SealedVoiceNote consumed = std::move(sealed);
  wire::VoiceNoteContent content;
  content.version = 1;
  content.blob_id = blob_id;
  content.conversation_id = consumed.conversation_id;
  content.client_event_id = consumed.client_event_id;
  // The same constant that voice_note_aad authenticates, and the only value that
  // decrypt_voice_note accepts.
  content.mime = std::string(kVoiceNoteMime);
  content.duration_ms = consumed.duration_ms;
  content.waveform = consumed.waveform;
  content.plaintext_size = consumed.plaintext_size;
  content.ciphertext_size = consumed.ciphertext.size();
  content.ciphertext_sha256 = consumed.ciphertext_sha256;
  content.key = sealing::key_text(consumed.key);
  content.nonce = sealing::nonce_text(consumed.nonce);
  return content;
}

// Checks the record against the caller's ids and the ciphertext, then decodes the key and nonce,
// rebuilds the associated data and opens the note.
Result<Bytes> decrypt_voice_note(const wire::VoiceNoteContent& content,
                                 std::span<const std::uint8_t> ciphertext,
                                 const Uuid& expected_conversation_id,
                                 const Uuid& expected_client_event_id) {
  // The MIME type has to be compared here because the associated data uses the constant, not the
  // record's value; without this test a different type would go unnoticed. Hashing the ciphertext
  // comes last, after the cheap comparisons.
  const bool bound =
      content.version == 1 && content.conversation_id == expected_conversation_id &&
      content.client_event_id == expected_client_event_id && content.mime == kVoiceNoteMime &&
      sealing::ciphertext_matches(ciphertext, content.ciphertext_size, content.ciphertext_sha256);
  if (!bound) return fail("voice-note metadata binding mismatch");

  // Text that does not decode and a key of the wrong length are reported with separate messages.
  auto key = sealing::decode_secret_text(content.key, kContentKeySize, "decode voice-note key",
                                         "invalid voice-note key length");
  if (!key) return std::unexpected(std::move(key.error()));
  auto nonce =
      sealing::decode_secret_text(content.nonce, kContentNonceSize, "decode voice-note nonce",
                                  "invalid voice-note nonce length");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // Duration and size come from the record, so changing 1000 ms to 2000 ms there makes
  // authentication fail.
  const std::string aad = voice_note_aad(content.conversation_id, content.client_event_id,
                                         content.duration_ms, content.plaintext_size);
  return sealing::open_exact(ciphertext, aad, *key, *nonce, content.plaintext_size,
                             "voice-note authentication failed",
                             "voice-note plaintext size mismatch");
}

}  // namespace zb::crypto
