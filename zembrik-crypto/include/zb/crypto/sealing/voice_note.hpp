#pragma once

// Sealing of recorded voice notes (WAV files of 16-bit little-endian PCM) and the 48-bar
// waveform that the receiving interface draws.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/sealing/seal_rules.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::crypto {

// The one type a voice note is recorded in.
inline constexpr std::string_view kVoiceNoteMime = "audio/wav;codec=pcm_s16le";
inline constexpr std::uint32_t kMinVoiceNoteDurationMs = 1000;
inline constexpr std::size_t kVoiceNoteWaveformBars = 48;

struct SealedVoiceNote {
  Bytes ciphertext;
  std::vector<std::uint8_t> waveform;  // 48 bars of 2..=31, or none
  std::string ciphertext_sha256;
  Uuid conversation_id;
  Uuid client_event_id;
  std::uint64_t plaintext_size = 0;
  ContentKey key;
  ContentNonce nonce{};
  std::uint32_t duration_ms = 0;
};

// Seals the whole file under a fresh key and nonce from `random` and computes its waveform.
// `duration_ms` is the recorder's figure and must be at least 1000.
Result<SealedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav,
                                           const Uuid& conversation_id, const Uuid& client_event_id,
                                           std::uint32_t duration_ms, RandomSource& random);
// The record of an uploaded note; the sealed ciphertext is released.
wire::VoiceNoteContent voice_note_content_from_sealed(SealedVoiceNote&& sealed,
                                                      const Uuid& blob_id);
// Checks that the record belongs to the expected event and matches the downloaded ciphertext,
// then opens it.
Result<Bytes> decrypt_voice_note(const wire::VoiceNoteContent& content,
                                 std::span<const std::uint8_t> ciphertext,
                                 const Uuid& expected_conversation_id,
                                 const Uuid& expected_client_event_id);

// The 48 peak bars (2..=31) of the samples after the 44-byte header, or none when the file
// holds no sample.
std::vector<std::uint8_t> voice_note_waveform(std::span<const std::uint8_t> wav);

}  // namespace zb::crypto
