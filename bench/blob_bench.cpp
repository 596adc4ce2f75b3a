// Attachments over loopback against the devserver in its own process: the throughput of
// uploading (sealing included) and downloading (opening included) a 256 MiB file next to the
// bare sealing of the same bytes, with the ratios (upload at least 0.8 of download, each at
// least 0.25 of sealing), and the peak memory of sending and of viewing a 512 MiB sparse file
// above the process's resident size just before, which must stay under 64 MiB.
//
// Where the time of one 8 MiB chunk goes (timestamps in both processes around each exchange,
// its body and the devserver's handler; 8 cores, load average 11 to 13; medians):
//   upload (about 79 ms): 1. the client's reading and sealing of the chunk and the building of
//                its body (base64, JSON), about 33 ms, sealing 13 to 14 of it;
//             2. the devserver's handling, 25 ms: the write past the page cache (12.5 ms),
//                base64 decoding (9 ms), reading the JSON and authenticating (5 ms; the parts
//                at load 25);
//             3. the 11 MiB request body through TLS, 17 ms (TLS 1.3 with AES-256-GCM,
//                OpenSSL's default here; 3.2 GB/s on one core at 16 KiB records). The same
//                body between two threads on loopback (a throw-away program, load 8 to 11)
//                takes 13 to 18 ms through Beast and Asio's
//                TLS stream, 11.6 to 14 ms with OpenSSL straight on the socket and 4 ms over
//                plain TCP: what is left is the records' encryption and copies, not our code.
//   download (about 83 ms): 1. the fetch, 30 ms, or about 70 ms when the devserver's read of
//                the chunk meets the client's direct write of the one before on the same disk;
//             2. opening the chunk, 13 to 17 ms;
//             3. the client's write of the opened chunk, on a thread of its own: never waited
//                for, but it shares the disk with the devserver's read (see 1).
// The figures once put on TLS (30 to 45 ms per chunk) held a sync of the devserver's database
// log: every authenticated request stamped its device's last-seen time in a commit of its own,
// 4 to 20 ms each, twice per upload (the header's check and the handler). That stamp no longer
// waits for the disk (download: 9 to 21 ms before the blob was read, now 0.3 ms). The devserver
// also sends a stored blob in 1 MiB pieces while it reads the next one off the disk, in place of
// reading all of it first (6 to 24 ms). Medians of three runs, alternating with the build before,
// load 10 to 21: upload 97.5 -> 108.9 MiB/s, download 89.8 -> 97.9 MiB/s, bare sealing 605 to
// 645 MiB/s; upload/download 0.96 to 1.21; against sealing 0.16 to 0.19 (upload) and 0.16 to
// 0.18 (download), short of 0.25.
// This machine hands freed memory back to its host, so every fresh page of the page cache costs
// a fault on the host: an 8 MiB write to a new file took 20 to 90 ms through the page cache and
// 7 to 13 ms past it. Stored blobs and downloaded files are therefore written directly: the
// devserver's write fell from 42 to 10 ms and the client's from 48 to 11 ms (medians, load 11);
// upload went from 57-60 to 73-81 MiB/s (load 11), from 109 to 116 MiB/s (medians of three,
// load 6 to 11) and from 56-67 to 66-73 MiB/s (load 15 to 17), download from 97 to 104 MiB/s
// (medians of three, load 8) and stayed at 85 to 97 MiB/s at load 15 to 17, the devserver's
// read off the disk (6 to 11 ms, against 1 ms from the page cache) taking back part of the gain.
// Not done: two chunk uploads in flight, since each chunk is uploaded only once the one before
// it was acknowledged, with at most one chunk and its ciphertext in memory. Tried before:
// sealing the next chunk on a second thread while one uploads took the client's main thread
// from 1.2 s to 0.7 s of CPU per 256 MiB but left the throughput as it was, and raised the peak
// memory of sending from 37.5 to 77.5 MiB.
// Removed: fresh pages for every chunk-sized buffer in both processes (kept in the heap now),
// the constant-time base64 codec for ciphertexts on both sides, reading stored blobs and staged
// files a character at a time, a copy of every response body in the devserver; HTTP bodies read
// off TLS 512 bytes per read on both sides (the read buffer now starts with room for several
// records), the devserver's timer armed and cancelled for every TLS record of a request (one
// timer per request now), a new TCP connection and TLS handshake for every chunk (the client
// keeps the connection), JSON strings of many MiB scanned a byte at a time when written and
// read (eight bytes at a time now), the canonical-form check of an uploaded chunk's base64
// encoding the whole chunk again (each non-canonical form is now looked for where it can occur),
// the download waiting for each chunk's write before fetching the next (85 to 126 MiB/s,
// peak memory of viewing 16 to 24 MiB), and the page cache for stored blobs and downloaded
// files (the staging buffer of the direct writes brings the peak of viewing to 28 MiB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "bench_support.hpp"
#include "ratio_reporter.hpp"
#include "devserver/devserver_api.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/large_buffers.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/sealing/attachment.hpp"
#include "zb/delivery/blob_download.hpp"
#include "zb/delivery/staged_upload.hpp"
#include "zb/net/runtime.hpp"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kThroughputFileSize = 256 * kMiB;
constexpr std::uint64_t kSparseFileSize = 512 * kMiB;
constexpr std::uint64_t kMemoryBudget = 64 * kMiB;

const zb::Uuid kEvent = zb::Uuid::parse("a1b2c3d4-e5f6-4789-8abc-def012345678").value();

// Blobs belong to a conversation, and only its members may upload and fetch them.
struct Setup {
  zb::e2e::DirectChat chat;
  zb::test::TempDir folder;
};
Setup* setup = nullptr;

const zb::e2e::E2eAccount& sender() { return setup->chat.alice; }
const zb::e2e::E2eAccount& receiver() { return setup->chat.bob; }
const zb::Uuid& conversation() { return setup->chat.conversation; }

zb::net::ApiClient client_of(const zb::e2e::E2eAccount& account) {
  return {account.store.path, account.origin, account.access_token,
          zb::net::HttpClient::build(zb::net::kApiClientSettings).value(), account.device_id,
          account.state_key};
}

template <class T>
T run(boost::asio::awaitable<zb::Result<T>> task, const char* what) {
  zb::net::WorkerRuntime runtime;
  auto result = runtime.run(std::move(task));
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

zb::wire::AttachmentContent upload(const std::filesystem::path& path) {
  const zb::delivery::StagedFile file{conversation(), kEvent, path, "big.bin",
                                      "application/octet-stream", std::nullopt, {}};
  return run(zb::delivery::upload_staged_attachment(client_of(sender()), file), "upload");
}

using zb::bench::peak_above_baseline;

std::filesystem::path random_file(std::uint64_t size) {
  const auto path = setup->folder.path() / "random.bin";
  std::ofstream out(path, std::ios::binary);
  zb::SeededRandom random(5);
  zb::Bytes block(kMiB);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    random.fill(block);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

void BM_UploadAttachment256MiB(benchmark::State& state) {
  const auto path = random_file(kThroughputFileSize);
  for (auto _ : state) benchmark::DoNotOptimize(upload(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputFileSize));
}
BENCHMARK(BM_UploadAttachment256MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The sealing of the same file's chunks alone, as the upload seals them.
void BM_SealAttachment256MiB(benchmark::State& state) {
  const auto path = random_file(kThroughputFileSize);
  const std::uint64_t chunk_size = zb::crypto::kMaxAttachmentChunkSize;
  const auto count = static_cast<std::uint32_t>(kThroughputFileSize / chunk_size);
  std::vector<zb::Bytes> chunks;
  std::ifstream in(path, std::ios::binary);
  for (std::uint32_t index = 0; index < count; ++index) {
    zb::Bytes chunk(chunk_size);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk_size));
    chunks.push_back(std::move(chunk));
  }
  for (auto _ : state) {
    for (std::uint32_t index = 0; index < count; ++index) {
      auto sealed = zb::crypto::encrypt_attachment_chunk(
          chunks[index], conversation(), kEvent, "big.bin", "application/octet-stream",
          kThroughputFileSize, index, count, zb::SystemRandom::instance());
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputFileSize));
}
BENCHMARK(BM_SealAttachment256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadAttachment256MiB(benchmark::State& state) {
  const std::string content = zb::wire::write_attachment_content(upload(random_file(kThroughputFileSize)));
  const auto destination = setup->folder.path() / "downloaded.bin";
  for (auto _ : state) {
    benchmark::DoNotOptimize(run(zb::delivery::download_attachment_to_file(
                                     client_of(receiver()), content, conversation(), kEvent,
                                     destination),
                                 "download"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputFileSize));
}
BENCHMARK(BM_DownloadAttachment256MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Sending and viewing a 512 MiB sparse file; prints both peaks and fails above the budget.
bool memory_within_budget() {
  const auto sparse = setup->folder.path() / "sparse.bin";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSparseFileSize)) != 0) return false;
    ::close(fd);
  }
  zb::wire::AttachmentContent content;
  const std::uint64_t sending = peak_above_baseline([&] { content = upload(sparse); });
  std::filesystem::remove(sparse);

  zb::backend::MediaFetchInputs inputs{receiver().store,
                                       receiver().origin,
                                       receiver().access_token,
                                       receiver().device_id,
                                       receiver().state_key,
                                       conversation(),
                                       kEvent,
                                       zb::wire::write_attachment_content(content)};
  const auto cache = setup->folder.path() / "viewed.bin";
  std::string viewing_error;
  const std::uint64_t viewing = peak_above_baseline([&] {
    zb::net::WorkerRuntime runtime;
    auto viewed = runtime.run([&]() -> boost::asio::awaitable<zb::Result<zb::backend::MediaFetchResult>> {
      co_return co_await zb::backend::fetch_attachment_for_viewing(std::move(inputs), cache);
    }());
    if (!viewed) viewing_error = viewed.error().to_string();
    else if (!*viewed) viewing_error = viewed->error();
  });
  const bool complete = viewing_error.empty() && std::filesystem::file_size(cache) == kSparseFileSize;
  std::filesystem::remove(cache);

  std::printf("512 MiB sparse file, %llu chunks: peak memory above baseline while sending %.1f MiB, "
              "while viewing %.1f MiB (budget %llu MiB)%s%s\n",
              static_cast<unsigned long long>(content.chunks.size()),
              static_cast<double>(sending) / kMiB, static_cast<double>(viewing) / kMiB,
              static_cast<unsigned long long>(kMemoryBudget / kMiB),
              viewing_error.empty() ? "" : "; viewing failed: ", viewing_error.c_str());
  return complete && sending < kMemoryBudget && viewing < kMemoryBudget;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the chunk buffers are reused from the heap.
  zb::keep_freed_large_buffers_for_reuse();
  zb::SeededRandom random(5);
  auto chat = zb::e2e::start_direct_chat(random);
  if (!chat) {
    std::fprintf(stderr, "set-up: %s\n", chat.error().to_string().c_str());
    return 1;
  }
  Setup state{std::move(*chat), {}};
  setup = &state;

  // First, while the process is still small and nothing else has grown its heap.
  const bool within_budget = memory_within_budget();

  benchmark::Initialize(&argc, argv);
  zb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_UploadAttachment256MiB", "BM_DownloadAttachment256MiB", 0.8);
  reporter.print_ratio("BM_UploadAttachment256MiB", "BM_SealAttachment256MiB", 0.25);
  reporter.print_ratio("BM_DownloadAttachment256MiB", "BM_SealAttachment256MiB", 0.25);
  benchmark::Shutdown();
  setup = nullptr;
  return within_budget ? 0 : 1;
}
