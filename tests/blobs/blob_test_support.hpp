/*
 * Makes repeatable test data, moves it to and from disk, and runs a coroutine to its result from
 * ordinary test code. A typical test fills a buffer from a seed, writes it as the file to upload,
 * runs the upload and the download, and compares the bytes read back with the buffer. Nothing here
 * keeps state between calls.
 */
#pragma once

// Files, clients and runs shared by the blob tests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/net/runtime.hpp"

namespace zb::blobs::testing {

// The same size and seed give the same bytes in each run, so a test can rebuild or compare its
// data.
inline Bytes seeded_bytes(std::size_t size, std::uint64_t seed) {
  Bytes bytes(size);
  SeededRandom random{seed};
  random.fill(bytes);
  return bytes;
}

// Replaces whatever the path held. The stream closes on return, so the file can be read right
// afterwards.
inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Binary mode and stream buffer iterators keep each byte, white space included. A file that cannot
// be opened reads as empty.
inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A mono 16 kHz WAV file of 16-bit samples: the 44-byte header and `samples` samples of a ramp.
inline Bytes wav_file(std::uint32_t samples) {
  // Two bytes for each sample, since the file is mono with 16-bit samples.
  const std::uint32_t data_size = samples * 2;
  Bytes out;
  auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  // Writes the low byte first, as WAV requires: 16000 is 0x3E80 and goes out as 80 3E 00 00.
  auto le = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the data. The format
  // block is 16 bytes long and says PCM and one channel.
  text("RIFF"), le(36 + data_size, 4), text("WAVE"), text("fmt "), le(16, 4), le(1, 2), le(1, 2);
  // The byte rate is 16000 samples of 2 bytes, 32000. Then come 2 bytes for each frame and 16 bits
  // for each sample.
  le(16000, 4), le(32000, 4), le(2, 2), le(16, 2), text("data"), le(data_size, 4);
  // The mask keeps samples from going negative: sample 885 is 32745, and sample 886 would be 32782
  // and wraps to 14.
  for (std::uint32_t i = 0; i < samples; ++i) le((i * 37) & 0x7fff, 2);
  return out;
}

// Blocks until the task has ended, on a runtime made for this one call. What the task refers to
// therefore only has to live as long as the call.
template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

// Gives a text for either outcome, so it can stand in a failure message without a check first.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("no error") : result.error().to_string();
}

}  // namespace zb::blobs::testing
