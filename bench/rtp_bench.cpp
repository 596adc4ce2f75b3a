// The media path's per-packet work: writing and parsing one 20 ms Opus packet in RTP, and
// parsing and writing back the compound of reports and transport-wide feedback that a
// receiver sends every 100 ms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"

namespace {

using namespace zb::webrtc;

RtpPacket opus_rtp() {
  RtpPacket packet;
  packet.header.payload_type = 111;
  packet.header.sequence = 4711;
  packet.header.timestamp = 960 * 100;
  packet.header.ssrc = 0x12345678;
  packet.header.set_extension(1, {0x12, 0x34});
  packet.payload.assign(120, 0x5A);
  return packet;
}

std::vector<std::uint8_t> receiver_compound() {
  std::vector<std::optional<std::int64_t>> arrivals;
  for (int i = 0; i < 5; ++i) arrivals.push_back(1'000'000 + 20'000 * i);
  const std::vector<RtcpPacket> packets = {
      ReceiverReport{1, {ReportBlock{2, 0, 0, 70000, 12, 0x1234, 0x8000}}, {}},
      SourceDescription{{{1, {{kSdesCname, "0123456789abcdef"}}}}},
      make_transport_feedback(1, 2, 7, 100, arrivals)};
  return *write_rtcp_compound(packets);
}

void BM_RtpWriteAndParse(benchmark::State& state) {
  const RtpPacket packet = opus_rtp();
  for (auto _ : state) {
    auto bytes = write_rtp(packet);
    auto parsed = parse_rtp(*bytes);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_RtpWriteAndParse);

void BM_RtcpCompoundParseAndWrite(benchmark::State& state) {
  const auto bytes = receiver_compound();
  for (auto _ : state) {
    auto parsed = parse_rtcp(bytes);
    auto written = write_rtcp_compound(*parsed);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_RtcpCompoundParseAndWrite);

}  // namespace

BENCHMARK_MAIN();
