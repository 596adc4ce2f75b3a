#pragma once

// Description texts shared by the media layer's tests.

#include <string_view>

namespace zb::webrtc::test {

// A valid offer in this layer's own line order, so that writing its model gives it back.
inline constexpr std::string_view kBaseOffer =
    "v=0\r\n"
    "o=- 3004823715471295616 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS zembrik\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcdEFGHijklMNOP\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwxyzABCDEF\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "0B:30:55:7A:9F:C4:E9:0E:33:58:7D:A2:C7:EC:11:36:5B:80:A5:CA:EF:14:39:5E:83:A8:CD:F2:17:3C:61:"
    "86\r\n"
    "a=setup:actpass\r\n"
    "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:zembrik audio\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtcp-fb:0 transport-cc\r\n"
    "a=ssrc:1234 cname:abcdefghijklmnopqrstuvwxyzABCDEF\r\n"
    "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"
    "a=end-of-candidates\r\n";

// An offer in the form another WebRTC stack writes it: Opus at payload type 96 beside PCMU,
// PCMA and telephone events, the audio-level, transport-wide and sdes:mid header extensions,
// attributes of its own, its candidates and end-of-candidates, setup "actpass".
inline constexpr std::string_view kForeignOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 5b8c3e7a\r\n"
    "m=audio 51234 UDP/TLS/RTP/SAVPF 96 0 8 101\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.0.2.10 51234 typ host generation 0\r\n"
    "a=candidate:842163049 1 udp 1686052607 198.51.100.7 51234 typ srflx raddr 192.0.2.10 rport "
    "51234 generation 0\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Xk3q\r\n"
    "a=ice-pwd:h5qHDBr9FhVz5fKj1l0sjYzS\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "05:3A:6F:A4:D9:0E:43:78:AD:E2:17:4C:81:B6:EB:20:55:8A:BF:F4:29:5E:93:C8:FD:32:67:9C:D1:06:3B:"
    "70\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:5b8c3e7a 0c7d0f43\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=fmtp:96 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=ssrc:3735928559 cname:qk3vW8lBnRcXJ4pD\r\n"
    "a=ssrc:3735928559 msid:5b8c3e7a 0c7d0f43\r\n";

}  // namespace zb::webrtc::test
