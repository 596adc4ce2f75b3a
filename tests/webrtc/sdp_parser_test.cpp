// The session-description reader: the refusals of malformed or oversized text, each with its
// line and reason, and what a valid text keeps.

#include "sdp/sdp_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdp/sdp_writer.hpp"
#include "sdp_texts.hpp"

namespace zb::webrtc::sdp {
namespace {

using test::kBaseOffer;

// kBaseOffer as lines, to edit by line number (1-based) and join with CRLF again.
class Lines {
 public:
  // Splits at each CRLF and drops it. The text must end in CRLF, since the loop steps two bytes
  // past every ending it finds.
  explicit Lines(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find("\r\n");
      lines_.emplace_back(text.substr(0, end));
      text.remove_prefix(end + 2);
    }
  }
  // Replaces line n without moving the others; at() throws for a number past the end. Like the
  // other edits it returns the object, so that edits can be chained.
  Lines& set(std::size_t n, std::string line) {
    lines_.at(n - 1) = std::move(line);
    return *this;
  }
  // Every later line moves up by one, so a chain that erases several lines by their original
  // numbers has to work from the bottom up. n must be from 1 to size().
  Lines& erase(std::size_t n) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return *this;
  }
  // The new line takes the number `before` and the old one moves down. Two inserts at the same
  // number therefore end up in reverse order. size() + 1 is allowed and appends.
  Lines& insert(std::size_t before, std::string line) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(before - 1), std::move(line));
    return *this;
  }
  Lines& append(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }
  // Also the number of the last line, which tests use to say where an appended line must be
  // refused.
  std::size_t size() const { return lines_.size(); }
  // Puts the ending after every line, the last included, so an unedited object gives back the text
  // it was built from.
  std::string text(std::string_view ending = "\r\n") const {
    std::string out;
    for (const auto& line : lines_) (out += line) += ending;
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// A fingerprint value of `count` groups of `group`, joined by ":".
std::string groups(std::size_t count, std::string_view group = "0A") {
  std::string out;
  // The separator goes before every group but the first: groups(3) is "0A:0A:0A", and groups(32)
  // has the 32 bytes of a SHA-256 hash.
  for (std::size_t i = 0; i < count; ++i) (out += i == 0 ? "" : ":") += group;
  return out;
}

// One malformed text with the complete message expected for it, line number included; the name
// only labels a failure.
struct Refusal {
  std::string name;
  std::string text;
  std::string error;
};

// Builds the table of malformed texts. Each row edits its own copy of the base offer, so no edit
// reaches another row, and in nearly all of them a single fault is left for the parser to find.
std::vector<Refusal> refusals() {
  const Lines base(kBaseOffer);
  // The number that a line appended to the base offer gets.
  const std::size_t end = base.size() + 1;
  return {
      {"missing v=", Lines(base).erase(1).text(),
       "invalid SDP: line 1: expected v= as the first line"},
      {"o= before v=", Lines(base).erase(1).insert(2, "v=0").text(),
       "invalid SDP: line 1: expected v= as the first line"},
      {"v= with another version", Lines(base).set(1, "v=1").text(),
       "invalid SDP: line 1: unsupported protocol version"},
      {"s= before o=", Lines(base).erase(2).text(), "invalid SDP: line 2: expected o= after v="},
      {"o= with five fields", Lines(base).set(2, "o=- 1 1 IN IP4").text(),
       "invalid SDP: line 2: malformed o= line"},
      {"t= missing", Lines(base).erase(4).text(),
       "invalid SDP: line 4: expected t= before the media sections"},
      {"only the session lines", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
       "invalid SDP: line 5: no m= line"},
      {"an empty text", "", "invalid SDP: line 1: expected v= as the first line"},
      {"port above 65535", Lines(base).set(7, "m=audio 65536 UDP/TLS/RTP/SAVPF 111 0").text(),
       "invalid SDP: line 7: port above 65535"},
      {"port of 30 digits",
       Lines(base).set(7, "m=audio 999999999999999999999999999999 UDP/TLS/RTP/SAVPF 111").text(),
       "invalid SDP: line 7: port above 65535"},
      {"port with a sign", Lines(base).set(7, "m=audio -9 UDP/TLS/RTP/SAVPF 111 0").text(),
       "invalid SDP: line 7: invalid port"},
      {"payload type above 127", Lines(base).set(7, "m=audio 9 UDP/TLS/RTP/SAVPF 111 128").text(),
       "invalid SDP: line 7: invalid payload type"},
      {"no ICE ufrag", Lines(base).erase(10).text(),
       "invalid SDP: line 7: audio section without ICE username fragment"},
      {"no ICE pwd", Lines(base).erase(11).text(),
       "invalid SDP: line 7: audio section without ICE password"},
      {"no fingerprint anywhere", Lines(base).erase(13).text(),
       "invalid SDP: line 7: audio section without fingerprint"},
      {"no setup", Lines(base).erase(14).text(),
       "invalid SDP: line 7: audio section without setup value"},
      {"fingerprint with a non-hex group",
       Lines(base).set(13, "a=fingerprint:sha-256 " + groups(31) + ":ZZ").text(),
       "invalid SDP: line 13: fingerprint group is not two hex digits"},
      {"fingerprint of sha-256 with 31 bytes",
       Lines(base).set(13, "a=fingerprint:sha-256 " + groups(31)).text(),
       "invalid SDP: line 13: fingerprint length does not fit its hash function"},
      {"fingerprint group of three digits",
       Lines(base).set(13, "a=fingerprint:sha-256 " + groups(31) + ":0AB").text(),
       "invalid SDP: line 13: fingerprint group is not two hex digits"},
      {"setup sideways", Lines(base).set(14, "a=setup:sideways").text(),
       "invalid SDP: line 14: unknown setup value"},
      {"two sections with one mid",
       Lines(base).append("m=audio 0 UDP/TLS/RTP/SAVPF 0").append("a=mid:0").text(),
       "invalid SDP: line 28: two media sections with one mid"},
      {"BUNDLE naming no section", Lines(base).set(5, "a=group:BUNDLE 0 1").text(),
       "invalid SDP: line 5: BUNDLE group names a mid of no media section"},
      {"rtpmap of an unlisted payload type", Lines(base).set(22, "a=rtpmap:8 PCMA/8000").text(),
       "invalid SDP: line 22: payload type not listed on the m= line"},
      {"rtpmap without clock rate", Lines(base).set(19, "a=rtpmap:111 opus").text(),
       "invalid SDP: line 19: malformed rtpmap"},
      {"extmap id 0", Lines(base).set(15, "a=extmap:0 urn:x").text(),
       "invalid SDP: line 15: malformed extmap"},
      {"candidate that is no candidate", Lines(base).set(25, "a=candidate:1 1 udp x").text(),
       "invalid SDP: line 25: malformed candidate"},
      {"an unknown line type", Lines(base).insert(8, "x=1").text(),
       "invalid SDP: line 8: unknown line type"},
      {"v= inside a section", Lines(base).insert(8, "v=0").text(),
       "invalid SDP: line 8: line out of order"},
      {"an empty line", Lines(base).insert(9, "").text(), "invalid SDP: line 9: empty line"},
      {"a bare CR inside a line", Lines(base).set(3, "s=a\rb").text(),
       "invalid SDP: line 3: control character in the line"},
      {"a NUL byte", Lines(base).set(3, std::string("s=a\0b", 5)).text(),
       "invalid SDP: line 3: control character in the line"},
      {"a malformed UTF-8 sequence", Lines(base).set(3, "s=\xC3(").text(),
       "invalid SDP: line 3: the line is not valid UTF-8"},
      {"a 5 KiB line", Lines(base).insert(26, "a=x-long:" + std::string(5 * 1024, 'x')).text(),
       "invalid SDP: line 26: the line is longer than 4096 bytes"},
      {"a line without \"=\"", Lines(base).append("a").text(),
       "invalid SDP: line " + std::to_string(end) +
           ": expected a letter and \"=\" at the start of the line"},
  };
}

TEST(SdpParser, RefusesEachFaultAtItsLine) {
  for (const auto& row : refusals()) {
    const auto session = parse_sdp(row.text);
    // Stops the test at the first text that is accepted, since error() below needs a refusal. A
    // wrong message only marks its row, and the loop goes on.
    ASSERT_FALSE(session.has_value()) << row.name;
    EXPECT_EQ(session.error().to_string(), row.error) << row.name;
  }
}

// A text of exactly `size` bytes (well above kBaseOffer's): kBaseOffer and padding lines.
Lines padded_to(std::size_t size) {
  Lines lines(kBaseOffer);
  // Kept in step with the text by pad, so that the text need not be joined to learn its size.
  std::size_t total = kBaseOffer.size();
  const std::string prefix = "a=x-pad:";
  const auto pad = [&](std::size_t line) {
    // `line` counts the whole line with its CRLF: pad(1000) writes the 8-byte prefix, 990 letters
    // and 2 bytes of ending. It must be at least 10.
    lines.append(prefix + std::string(line - prefix.size() - 2, 'p'));
    total += line;
  };
  while (size - total > 2000) pad(1000);
  // The loop leaves 1001 to 2000 bytes, so each half is 500 to 1000 bytes, long enough for the
  // prefix and far below the line limit.
  const std::size_t rest = size - total;
  pad(rest / 2);
  // Takes the odd byte, if any: 1001 splits into 500 and 501.
  pad(rest - rest / 2);
  return lines;
}

TEST(SdpParser, BoundsTheTextAndEachLine) {
  const Lines at_bound = padded_to(kMaxTextBytes);
  // Checks the helper itself; a text one byte off would make both halves of this test meaningless.
  ASSERT_EQ(at_bound.text().size(), kMaxTextBytes);
  EXPECT_TRUE(parse_sdp(at_bound.text()).has_value());

  Lines over = at_bound;
  over.append("a");  // with its CRLF three bytes over; the first byte over is on this line
  // Cuts the text to one byte over the bound, which leaves the "a" without its CRLF. That line has
  // no "=" either, so the expected message also shows that the size is judged before the form of
  // the line.
  const std::string text = over.text().substr(0, kMaxTextBytes + 1);
  const auto refused = parse_sdp(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid SDP: line " + std::to_string(over.size()) +
                                             ": the description is longer than 65536 bytes");

  // "a=x-long:" has 9 characters, so the line is exactly at the limit. The limit leaves out the
  // line ending, which text() adds afterwards.
  const std::string longest = "a=x-long:" + std::string(kMaxLineBytes - 9, 'x');
  ASSERT_EQ(longest.size(), kMaxLineBytes);
  EXPECT_TRUE(parse_sdp(Lines(kBaseOffer).append(longest).text()).has_value());
}

TEST(SdpParser, BoundsMediaSectionsAndCandidates) {
  Lines sections(kBaseOffer);
  // The base offer has one section, so 15 more make 16. With port 0 they pass without ICE,
  // fingerprint or setup lines, whose absence is refused in the audio section on port 9.
  for (int i = 1; i < 16; ++i) sections.append("m=video 0 UDP/TLS/RTP/SAVPF 96");
  EXPECT_TRUE(parse_sdp(sections.text()).has_value());
  sections.append("m=video 0 UDP/TLS/RTP/SAVPF 96");
  const auto seventeen = parse_sdp(sections.text());
  ASSERT_FALSE(seventeen.has_value());
  // The section that goes over is the last line, so the refusal must name that line.
  EXPECT_EQ(seventeen.error().to_string(), "invalid SDP: line " + std::to_string(sections.size()) +
                                               ": more than 16 media sections");

  Lines candidates(kBaseOffer);  // one candidate line already
  // Adds 255 lines, which brings the total to exactly 256.
  for (int i = 1; i < 256; ++i) {
    candidates.append("a=candidate:1 1 udp 1 192.0.2.1 " + std::to_string(1000 + i) + " typ host");
  }
  EXPECT_TRUE(parse_sdp(candidates.text()).has_value());
  // Well formed in itself, so only the count can be the reason for its refusal.
  candidates.append("a=candidate:1 1 udp 1 192.0.2.1 999 typ host");
  const auto too_many = parse_sdp(candidates.text());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(), "invalid SDP: line " + std::to_string(candidates.size()) +
                                              ": more than 256 candidate lines");
}

TEST(SdpParser, ReadsEveryFieldOfTheOwnForm) {
  const auto session = parse_sdp(kBaseOffer);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  EXPECT_EQ(session->origin.session_id, 3004823715471295616u);
  EXPECT_EQ(session->origin.session_version, 1u);
  EXPECT_EQ(session->bundle_group, std::vector<std::string>{"0"});
  EXPECT_EQ(session->msid_semantic, "WMS zembrik");
  // Must hold before the reference to media[0] is taken.
  ASSERT_EQ(session->media.size(), 1u);
  const MediaSection& audio = session->media[0];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "0"}));
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(audio.direction, Direction::SendRecv);
  EXPECT_TRUE(audio.rtcp_mux);
  EXPECT_EQ(audio.transport.ice_ufrag, "abcdEFGHijklMNOP");
  EXPECT_EQ(audio.transport.ice_pwd, "abcdefghijklmnopqrstuvwxyzABCDEF");
  EXPECT_EQ(audio.transport.ice_options, std::vector<std::string>{"trickle"});
  ASSERT_EQ(audio.transport.fingerprints.size(), 1u);
  EXPECT_EQ(audio.transport.fingerprints[0].algorithm, "sha-256");
  // The value is held as bytes decoded from the hex groups, hence 32 for SHA-256 and not the
  // length of the text.
  EXPECT_EQ(audio.transport.fingerprints[0].value.size(), 32u);
  EXPECT_EQ(audio.transport.fingerprints[0].value[0], 11);
  EXPECT_EQ(audio.transport.setup, Setup::Actpass);
  // PCMU names no channel count, and this stays absent instead of becoming 1.
  EXPECT_EQ(audio.rtpmaps, (std::vector<RtpMap>{{111, "opus", 48000, 2}, {0, "PCMU", 8000, {}}}));
  EXPECT_EQ(audio.fmtps, (std::vector<Fmtp>{{111, "minptime=10;useinbandfec=1"}}));
  // Feedback without a parameter has an empty string there.
  EXPECT_EQ(audio.rtcp_feedback,
            (std::vector<RtcpFeedback>{{111, "transport-cc", ""}, {0, "transport-cc", ""}}));
  ASSERT_EQ(audio.extmaps.size(), 1u);
  EXPECT_EQ(audio.extmaps[0].id, 1);
  EXPECT_EQ(audio.msids, (std::vector<Msid>{{"zembrik", "audio"}}));
  EXPECT_EQ(audio.ssrcs,
            (std::vector<SsrcAttribute>{{1234, "cname", "abcdefghijklmnopqrstuvwxyzABCDEF"}}));
  // A candidate is kept as text, without the "candidate:" in front, and not broken into fields.
  EXPECT_EQ(audio.candidates,
            std::vector<std::string>{"1 1 udp 2130706431 192.0.2.1 5000 typ host"});
  EXPECT_TRUE(audio.end_of_candidates);
  // Shows that every attribute of the section was recognized: an unknown one would be listed here.
  EXPECT_TRUE(audio.other_attributes.empty());
}

TEST(SdpParser, AcceptsLfEndingsAndSessionLevelTransport) {
  const auto lf = parse_sdp(Lines(kBaseOffer).text("\n"));
  const auto crlf = parse_sdp(kBaseOffer);
  ASSERT_TRUE(lf.has_value()) << lf.error().to_string();
  // Whole sessions are compared, so the kind of line ending leaves no trace in the result.
  EXPECT_EQ(*lf, *crlf);

  // The fingerprint and setup at session level stand for the section's.
  Lines moved(kBaseOffer);
  moved.erase(14)
      .erase(13)
      .insert(5, "a=setup:passive")
      .insert(5, "a=fingerprint:sha-256 " + groups(32));
  const auto session = parse_sdp(moved.text());
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  // The base offer says actpass, so Passive can come only from the inserted line.
  EXPECT_EQ(session->transport.setup, Setup::Passive);
  EXPECT_EQ(session->transport.fingerprints.size(), 1u);
  // The parser accepts the section but doesn't copy the session's values into it. Code that reads
  // a section's transport has to fall back to the session's itself.
  EXPECT_TRUE(session->media[0].transport.fingerprints.empty());
}

TEST(SdpParser, KeepsUnknownAttributesAndWritesThemBack) {
  // The first insert lands just before the m= line and so belongs to the session. Of the two at
  // 26, the later one ends up on top, which gives the order rtcp, x-flag expected below.
  const std::string text = Lines(kBaseOffer)
                               .insert(7, "a=x-session-note:kept as written")
                               .insert(26, "a=x-flag")
                               .insert(26, "a=rtcp:9 IN IP4 0.0.0.0")
                               .text();
  const auto session = parse_sdp(text);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  EXPECT_EQ(session->other_attributes,
            (std::vector<Attribute>{{"x-session-note", "kept as written"}}));
  // A flag without a colon has no value at all, which is distinct from an empty one; the writer
  // needs this to leave out the colon.
  EXPECT_EQ(session->media[0].other_attributes,
            (std::vector<Attribute>{{"rtcp", "9 IN IP4 0.0.0.0"}, {"x-flag", std::nullopt}}));
  // The comparison is byte for byte, so the unknown attributes must come back at the same place
  // and in the same order as well.
  EXPECT_EQ(write_sdp(*session), text);
}

}  // namespace
}  // namespace zb::webrtc::sdp
