// Sealing and opening a 64 MiB file through the chunk plan (8 MiB chunks), against the bare
// primitives over the same bytes: XChaCha20-Poly1305 plus SHA-256 of the ciphertext into reused
// buffers. Prints the throughput ratio of each pair at the end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/sealing/attachment.hpp"

namespace {

// Sizes are in bytes: 64u << 20 is 67,108,864 and 8u << 20 is 8,388,608, so kChunks is exactly 8.
// Keep the file size a multiple of the chunk size: the division drops a remainder, and the loops
// would then leave the file's tail unprocessed while the reported throughput still counted it.
constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kChunkSize = 8u << 20;
constexpr std::uint32_t kChunks = kFileSize / kChunkSize;

const zb::Uuid kConversation = zb::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301").value();
const zb::Uuid kEvent = zb::Uuid::parse("a1b2c3d4-e5f6-4789-8abc-def012345678").value();

// Built on the first call and kept for the whole run. The fixed seed gives every benchmark and
// every run the same contents.
const zb::Bytes& file() {
  static const zb::Bytes bytes = [] {
    zb::Bytes out(kFileSize);
    zb::SeededRandom(1).fill(out);
    return out;
  }();
  return bytes;
}

// A view into the static buffer, so nothing is copied and the span stays valid after the call.
// `index` must be below kChunks, as subspan does not check its bounds; chunk(7) covers the bytes
// from 56 MiB to 64 MiB.
std::span<const std::uint8_t> chunk(std::uint32_t index) {
  return std::span(file()).subspan(index * kChunkSize, kChunkSize);
}

// `digest` must have room for the 32 bytes of a SHA-256 result.
void sha256(std::span<const std::uint8_t> bytes, unsigned char* digest) {
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
}

// The file as the receiver holds it: the plan record and each chunk's ciphertext.
struct SealedFile {
  zb::wire::AttachmentContent plan;
  // Held in chunk order, ciphertexts[i] belonging to chunk record i.
  std::vector<zb::Bytes> ciphertexts;
};

SealedFile seal_through_plan() {
  SealedFile sealed;
  std::vector<zb::wire::AttachmentChunkContent> records;
  for (std::uint32_t i = 0; i < kChunks; ++i) {
    auto piece = zb::crypto::encrypt_attachment_chunk(chunk(i), kConversation, kEvent, "big.bin",
                                                      "application/octet-stream", kFileSize, i,
                                                      kChunks, zb::SystemRandom::instance())
                     .value();
    // Copied before the next statement moves `piece` away; the other order would read a moved-from
    // object.
    sealed.ciphertexts.push_back(piece.ciphertext);
    records.push_back(zb::crypto::chunk_content_from_sealed(std::move(piece), kEvent));
  }
  sealed.plan = zb::crypto::plan_chunked_attachment(kConversation, kEvent, "big.bin",
                                                    "application/octet-stream", kFileSize,
                                                    std::move(records), std::nullopt)
                    .value();
  return sealed;
}

void BM_BareSealAndHash(benchmark::State& state) {
  unsigned char key[32], nonce[24], digest[32];
  randombytes_buf(key, sizeof key);
  // The 16 extra bytes take the Poly1305 tag that the cipher appends, so the hash below covers
  // 8,388,624 bytes per chunk.
  zb::Bytes out(kChunkSize + 16);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      // Drawn inside the timed loop, so that the cost of a new nonce per chunk counts towards the
      // baseline.
      randombytes_buf(nonce, sizeof nonce);
      unsigned long long length = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, chunk(i).data(), kChunkSize,
                                                 nullptr, 0, nullptr, nonce, key);
      sha256(out, digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  // Makes the library report bytes_per_second, the counter that RatioReporter looks up; without it
  // the pair's ratio would not be printed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ChunkPlanSeal(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew in each iteration because the planning step below takes the records by move. The
    // planning is timed along with the sealing.
    std::vector<zb::wire::AttachmentChunkContent> records;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      // The caller uploads each ciphertext and drops it before sealing the next chunk.
      auto piece = zb::crypto::encrypt_attachment_chunk(chunk(i), kConversation, kEvent, "big.bin",
                                                        "application/octet-stream", kFileSize, i,
                                                        kChunks, zb::SystemRandom::instance())
                       .value();
      benchmark::DoNotOptimize(piece.ciphertext.data());
      records.push_back(zb::crypto::chunk_content_from_sealed(std::move(piece), kEvent));
    }
    auto plan = zb::crypto::plan_chunked_attachment(kConversation, kEvent, "big.bin",
                                                    "application/octet-stream", kFileSize,
                                                    std::move(records), std::nullopt);
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_BareHashAndOpen(benchmark::State& state) {
  unsigned char key[32], nonce[24], digest[32];
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  // The ciphertexts are prepared before the timed loop, so only hashing and opening are measured.
  std::vector<zb::Bytes> ciphertexts;
  for (std::uint32_t i = 0; i < kChunks; ++i) {
    zb::Bytes sealed(kChunkSize + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, chunk(i).data(), kChunkSize,
                                               nullptr, 0, nullptr, nonce, key);
    ciphertexts.push_back(std::move(sealed));
  }
  zb::Bytes out(kChunkSize);
  for (auto _ : state) {
    for (const auto& ciphertext : ciphertexts) {
      sha256(ciphertext, digest);
      benchmark::DoNotOptimize(digest);
      // A non-zero result means that the tag did not verify.
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr,
                                                     ciphertext.data(), ciphertext.size(), nullptr,
                                                     0, nonce, key) != 0) {
        state.SkipWithError("bare open failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ChunkPlanOpen(benchmark::State& state) {
  // Sealed once, outside the timed loop; the loop opens the same eight ciphertexts again in each
  // iteration.
  const SealedFile sealed = seal_through_plan();
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      auto piece = zb::crypto::decrypt_attachment_chunk(
          sealed.plan, sealed.plan.chunks[i], sealed.ciphertexts[i], kConversation, kEvent);
      if (!piece) state.SkipWithError("chunk open failed");
      benchmark::DoNotOptimize(piece);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// With UseRealTime the throughput is worked out from wall-clock time instead of CPU time.
BENCHMARK(BM_BareSealAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkPlanSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHashAndOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkPlanOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. It has to come before the benchmarks call into libsodium.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  zb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the benchmark functions exactly, without the suffix shown in the table.
  // Rates of 900 and 1,000 MB/s would print 0.900. If a filter leaves out either benchmark,
  // nothing is printed for the pair, and a ratio below the target does not change the exit code.
  reporter.print_ratio("BM_ChunkPlanSeal", "BM_BareSealAndHash", 0.8);
  reporter.print_ratio("BM_ChunkPlanOpen", "BM_BareHashAndOpen", 0.8);
  benchmark::Shutdown();
  return 0;
}
