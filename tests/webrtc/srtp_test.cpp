// SRTP and SRTCP on the secrets of a real handshake: what one side protects the other opens,
// for both profiles; replays and damaged packets are refused; a sender never protects the same
// packet twice; and the demultiplexer's routing of what arrives.

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent_conn.hpp"
#include "secure_transport_support.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc::test {
namespace {

// The table takes both sides of each boundary: first bytes 0 to 3 are STUN, 20 to 63 DTLS, 128 to
// 191 RTP or RTCP, and the gaps between them Other. Within the last range a second byte of 192 to
// 223 means RTCP, so {191, 223} is RTCP and {191, 224} is RTP again.
TEST(Demultiplexer, ClassifiesByTheFirstByteAndTellsRtcpByTheSecond) {
  const struct {
    std::uint8_t first;
    std::uint8_t second;
    PacketClass expected;
  } cases[] = {
      {0, 1, PacketClass::Stun},      {3, 0, PacketClass::Stun},     {4, 0, PacketClass::Other},
      {19, 0, PacketClass::Other},    {20, 254, PacketClass::Dtls},  {22, 254, PacketClass::Dtls},
      {63, 0, PacketClass::Dtls},     {64, 0, PacketClass::Other},   {127, 0, PacketClass::Other},
      {128, 111, PacketClass::Rtp},   {128, 191, PacketClass::Rtp},  {128, 192, PacketClass::Rtcp},
      {129, 200, PacketClass::Rtcp},  {191, 223, PacketClass::Rtcp}, {191, 224, PacketClass::Rtp},
      {192, 200, PacketClass::Other}, {255, 0, PacketClass::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.first) << " " << int(c.second));
    EXPECT_EQ(classify_packet(std::vector<std::uint8_t>{c.first, c.second, 0, 0}), c.expected);
  }
  // Short input must not be read past its end. With no first byte there is no class; with 128
  // alone there is no second byte to show RTCP, so the answer is RTP.
  EXPECT_EQ(classify_packet({}), PacketClass::Other);
  EXPECT_EQ(classify_packet(std::vector<std::uint8_t>{128}), PacketClass::Rtp);
}

TEST_F(SecureTransportTest, DemultiplexerRoutesCountsDropsAndEndsWithItsConnection) {
  // Datagrams may hold at most 64 bytes here. Both channels are taken before run() starts, so
  // nothing is routed before its reader exists.
  Demultiplexer demux(pipe_.second, 64);
  auto dtls = demux.take_dtls();
  auto srtp = demux.take_srtp();
  boost::asio::co_spawn(*io_, demux.run(), boost::asio::detached);
  // Of these eight, two go to the DTLS channel, two to the SRTP channel, one is too long and three
  // have no reader. DTLS and SRTP are interleaved to show that each channel keeps its own order of
  // arrival.
  const std::vector<Datagram> sent = {{22, 1},    {0, 1, 0, 0},      {64, 0}, {128, 200, 1},
                                      {129, 111}, Datagram(65, 128), {21, 2}, {}};
  for (const auto& datagram : sent) pipe_.second->inject(datagram);
  // The inbox is filled and closed before the context first runs, so poll() can carry run()
  // through all datagrams to its end without waiting for anything.
  pipe_.second->close_inbox();
  io_->poll();
  EXPECT_EQ(dtls.try_receive(), (Datagram{22, 1}));
  EXPECT_EQ(dtls.try_receive(), (Datagram{21, 2}));
  EXPECT_EQ(srtp.try_receive(), (Datagram{128, 200, 1}));
  EXPECT_EQ(srtp.try_receive(), (Datagram{129, 111}));
  // Both channels end with the connection.
  EXPECT_EQ(dtls.try_receive().error(), TryReceiveError::Closed);
  // Closed is reported only after the queued datagrams were taken, so the end of the connection
  // loses none that were routed before it.
  EXPECT_EQ(srtp.try_receive().error(), TryReceiveError::Closed);
  // The 65 bytes of value 128 would class as RTP. They are counted here and not under
  // unclassified, so the size decides before the class does.
  EXPECT_EQ(demux.counters().oversized.load(), 1u);
  EXPECT_EQ(demux.counters().unclassified.load(), 3u);  // STUN, 64 and the empty datagram
}

// Runs a full DTLS handshake between two ends, so that the tests work with negotiated secrets.
// Afterwards a_ is the client and b_ the server, and each outcome holds the secrets from which
// that side makes its SRTP session.
class SrtpOverDtls : public SecureTransportTest {
 protected:
  // Returns void because the ASSERT macros can only be used in a function that does. Settings are
  // taken by value, so a test can change one side's offers and leave the other at the quick
  // defaults.
  void connect(DtlsSettings client = quick_settings(), DtlsSettings server = quick_settings()) {
    start_pair(DtlsRole::Client, std::move(client), std::move(server));
    ASSERT_TRUE(both_finished());
    ASSERT_TRUE(a_.connected()) << a_.outcome->error().to_string();
    ASSERT_TRUE(b_.connected()) << b_.outcome->error().to_string();
  }
};

TEST_F(SrtpOverDtls, RtpAndRtcpOpenOnTheOtherSideForBothProfiles) {
  const struct {
    const char* name;
    std::vector<SrtpProfile> client_offers;
    SrtpProfile expected;
  } cases[] = {
      {"both offer GCM",
       {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
       SrtpProfile::AeadAes128Gcm},
      {"client offers AES-CM only", {SrtpProfile::Aes128CmSha1_80}, SrtpProfile::Aes128CmSha1_80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile is settled during the handshake, so each case needs a new pair of ends; only the
    // client's offers differ between the cases.
    reset();
    DtlsSettings client = quick_settings();
    client.srtp_profiles = c.client_offers;
    connect(client);
    SrtpTransport a = a_.srtp();
    SrtpTransport b = b_.srtp();
    EXPECT_EQ(a.profile(), c.expected);
    EXPECT_EQ(b.profile(), c.expected);
    // Both sides send before either receives, each with its own SSRC, so the two directions are in
    // use at once and a mix-up of their keys or streams would show.
    for (std::uint16_t sequence = 1; sequence <= 3; ++sequence) {
      const auto packet = rtp_packet(sequence, 0x1111);
      ASSERT_TRUE(run(a.send_rtp(packet)));
      ASSERT_TRUE(run(b.send_rtp(rtp_packet(sequence, 0x2222))));
      const auto got = run(b.receive());
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->rtcp);
      EXPECT_EQ(got->bytes, packet);
      const auto back = run(a.receive());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->bytes, rtp_packet(sequence, 0x2222));
    }
    // What went over the wire is not the plain payload.
    const auto plain = rtp_packet(3, 0x1111);
    // The last datagram that a sent is its packet with sequence number 3, the same one that
    // `plain` rebuilds.
    const Datagram& wire = pipe_.first->sent().back();
    // The authentication tag makes the protected packet longer. This check also has to come first,
    // because std::equal below reads as many bytes from `wire` as `plain` holds.
    ASSERT_GT(wire.size(), plain.size());
    // The comparison starts at byte 12, after the fixed RTP header, which SRTP authenticates but
    // leaves readable.
    EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), wire.begin() + 12));
    ASSERT_TRUE(run(b.send_rtcp(rtcp_packet(0x2222))));
    const auto report = run(a.receive());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->rtcp);
    EXPECT_EQ(report->bytes, rtcp_packet(0x2222));
  }
}

TEST_F(SrtpOverDtls, ReplayedAndBitFlippedPacketsAreRefused) {
  connect();
  SrtpTransport a = a_.srtp();
  SrtpTransport b = b_.srtp();
  ASSERT_TRUE(run(a.send_rtp(rtp_packet(7, 0x1111))));
  const Datagram protected_packet = pipe_.first->sent().back();
  ASSERT_TRUE(run(b.receive()));

  Datagram flipped = protected_packet;
  // Byte 20 lies past the fixed header, so the packet still carries sequence number 7. As b has
  // opened that number already, this case proves only the refusal; the reason for a refusal is
  // tested on the sessions below.
  flipped[20] ^= 0x04;
  pipe_.second->inject(protected_packet);  // replay
  pipe_.second->inject(flipped);
  ASSERT_TRUE(run(a.send_rtcp(rtcp_packet(0x1111))));
  Datagram flipped_report = pipe_.first->sent().back();
  // Bytes 4 to 7 of an RTCP packet are the sender's SSRC, which is sent in the clear but
  // authenticated, so changing it must be noticed too.
  flipped_report[4] ^= 0x80;
  pipe_.second->inject(flipped_report);
  ASSERT_TRUE(run(a.send_rtp(rtp_packet(8, 0x1111))));

  // What waits for b is the replay, the flipped packet, the report, the flipped report and packet
  // 8. The first receive() passes over two and returns the report, the second passes over one and
  // returns packet 8, which makes three refused.
  const auto report = run(b.receive());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->rtcp);
  const auto next = run(b.receive());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, rtp_packet(8, 0x1111));
  EXPECT_EQ(b.refused(), 3u);
}

// Uses the sessions without transports, because a transport's receive() skips refused packets and
// only counts them, while the session returns the error itself.
TEST_F(SrtpOverDtls, SessionErrorsNameReplayAndAuthentication) {
  connect();
  auto sender = SrtpSession::create(**a_.outcome);
  auto receiver = SrtpSession::create(**b_.outcome);
  ASSERT_TRUE(sender && receiver);
  std::vector<std::uint8_t> buffer = rtp_packet(1, 9);
  const std::size_t plain = buffer.size();
  // Protection happens in place and appends a trailer, so the buffer must be longer than the
  // packet by kMaxTrailer; the call returns how much of it is used.
  buffer.resize(plain + SrtpSession::kMaxTrailer);
  const auto size = sender->protect_rtp(buffer, plain);
  ASSERT_TRUE(size);
  const std::vector<std::uint8_t> wire(buffer.begin(), buffer.begin() + *size);

  std::vector<std::uint8_t> copy = wire;
  ASSERT_EQ(receiver->unprotect_rtp(copy, copy.size()), plain);
  // Opening a packet also works in place, so the second attempt needs the protected bytes again.
  // Otherwise it would test the opened packet and not a replay.
  copy = wire;
  EXPECT_TRUE(
      is_webrtc_fault(receiver->unprotect_rtp(copy, copy.size()).error(), WebrtcFault::SrtpReplay));
  // A packet not seen before, with one bit of its tag flipped.
  buffer = rtp_packet(2, 9);
  // The new sequence number matters: with number 1 the replay check could answer before the tag is
  // looked at. `plain` is used again, so rtp_packet must give both packets the same length.
  buffer.resize(plain + SrtpSession::kMaxTrailer);
  const auto second = sender->protect_rtp(buffer, plain);
  ASSERT_TRUE(second);
  buffer[*second - 1] ^= 1;
  const auto forged = receiver->unprotect_rtp(buffer, *second);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(is_webrtc_fault(forged.error(), WebrtcFault::SrtpAuthFailed))
      << forged.error().to_string();
  // No room for the trailer, and too short for a header.
  std::vector<std::uint8_t> tight = rtp_packet(2, 9);
  // The vector ends with the packet and leaves no spare bytes. The sender has protected number 2
  // already, yet the expected error is the missing room, so room is checked before replay.
  EXPECT_TRUE(
      is_webrtc_fault(sender->protect_rtp(tight, tight.size()).error(), WebrtcFault::SrtpNoRoom));
  // Eleven bytes are one short of the fixed RTP header.
  EXPECT_TRUE(is_webrtc_fault(receiver->unprotect_rtp(tight, 11).error(), WebrtcFault::SrtpNotRtp));
}

TEST_F(SrtpOverDtls, PacketsPastAWrappedSequenceNumberStillOpen) {
  connect();
  SrtpTransport a = a_.srtp();
  SrtpTransport b = b_.srtp();
  // The sequence number has 16 bits, and SRTP extends it by a rollover counter that is not sent.
  // After 65535 the receiver must count the wrap itself and take 0 as packet index 65536; with the
  // old counter the packet would not authenticate.
  for (const std::uint16_t sequence : {65534, 65535, 0, 1}) {
    SCOPED_TRACE(sequence);
    ASSERT_TRUE(run(a.send_rtp(rtp_packet(sequence, 0x1111))));
    const auto got = run(b.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, rtp_packet(sequence, 0x1111));
  }
  EXPECT_EQ(b.refused(), 0u);
}

// The key stream depends on the SSRC and the packet index, so a second packet under the same pair
// would reuse it. The refusal must come before anything reaches the pipe, which the unchanged
// count of sent datagrams shows.
TEST_F(SrtpOverDtls, ProtectingTheSamePacketTwiceIsRefusedAndNothingIsSent) {
  connect();
  SrtpTransport a = a_.srtp();
  const auto packet = rtp_packet(42, 0x1111);
  ASSERT_TRUE(run(a.send_rtp(packet)));
  const std::size_t sent = pipe_.first->sent().size();
  const auto again = run(a.send_rtp(packet));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_webrtc_fault(again.error(), WebrtcFault::SrtpReplay));
  EXPECT_EQ(pipe_.first->sent().size(), sent);
  // Another SSRC with the same sequence number is a packet of its own.
  EXPECT_TRUE(run(a.send_rtp(rtp_packet(42, 0x3333))));
}

TEST_F(SrtpOverDtls, AnOversizedDatagramThroughTheAgentConnectionIsCountedAndDropped) {
  connect();
  auto secrets_of_b = std::move(**b_.outcome);
  auto sender = SrtpSession::create(**a_.outcome);
  ASSERT_TRUE(sender);
  auto agent_conn = std::make_shared<ice::IceAgentConn>();
  // Zero is not a limit of no bytes: the protected packet below still passes, while 1600 bytes are
  // too many.
  Demultiplexer demux(agent_conn, 0);
  auto receiver = SrtpSession::create(secrets_of_b);
  ASSERT_TRUE(receiver);
  SrtpTransport b(std::move(*receiver), agent_conn, demux.take_srtp());
  boost::asio::co_spawn(*io_, demux.run(), boost::asio::detached);

  std::vector<std::uint8_t> buffer = rtp_packet(5, 0x1111);
  const std::size_t plain = buffer.size();
  buffer.resize(plain + SrtpSession::kMaxTrailer);
  const auto size = sender->protect_rtp(buffer, plain);
  ASSERT_TRUE(size);
  // Filled with 0x80, the datagram would class as RTP, so only its size can be the reason for the
  // drop.
  Datagram oversized(1600, 0x80);
  ASSERT_TRUE(agent_conn->packet_buffer.write(oversized));
  // Only the first *size bytes are the packet; the rest of the buffer is unused trailer room.
  ASSERT_TRUE(agent_conn->packet_buffer.write(std::span(buffer).first(*size)));
  const auto got = run(b.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, rtp_packet(5, 0x1111));
  EXPECT_EQ(demux.counters().oversized.load(), 1u);
  // Closing the buffer ends run() and with it the SRTP channel, so the last receive() returns an
  // error and does not wait for ever.
  agent_conn->packet_buffer.close();
  EXPECT_FALSE(run(b.receive()));
}

}  // namespace
}  // namespace zb::webrtc::test
