// The text forms the layer handles itself: ICE server URLs and their webrtcbin forms, candidate
// lines, and the structural check of received SDP.
#include "text.hpp"

#include <rtc/webrtc.hpp>

#include <gtest/gtest.h>

using namespace rtc::detail;

TEST(RtcText, TurnUriEncodesEveryReservedCharacterOfTheCredentials) {
  struct Case {
    const char *url, *user, *pass, *address, *expected;
  } cases[] = {
      {"turn:127.0.0.1:3478?transport=udp", "u:s@r", "p@ss/w:rd%", "127.0.0.1",
       "turn://u%3As%40r:p%40ss%2Fw%3Ard%25@127.0.0.1:3478?transport=udp"},
      {"turn:turn.example.org?transport=tcp", "1767225600:kev", "Zm9v+YmFy/YmF6==", "192.0.2.7",
       "turn://1767225600%3Akev:Zm9v%2BYmFy%2FYmF6%3D%3D@192.0.2.7:3478?transport=tcp"},
      {"turns:relay.example.org", "a b", "#?&", "192.0.2.8", "turns://a%20b:%23%3F%26@192.0.2.8:5349"},
      {"turn:10.0.0.1:1?TRANSPORT=TCP", "plain-._~", "x", "10.0.0.1",
       "turn://plain-._~:x@10.0.0.1:1?transport=tcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webrtcbin_turn_uri(parse_ice_url(c.url), c.address, c.user, c.pass), c.expected) << c.url;
  }
  EXPECT_EQ(webrtcbin_stun_uri(parse_ice_url("stun:stun.example.org:19302"), "192.0.2.9"),
            "stun://192.0.2.9:19302");
  EXPECT_EQ(webrtcbin_stun_uri(parse_ice_url("stun:192.0.2.9"), "192.0.2.9"), "stun://192.0.2.9:3478");
  auto v6 = parse_ice_url("stun:[2001:db8::1]:3478");
  EXPECT_TRUE(v6.ipv6_literal);
  EXPECT_EQ(v6.host, "2001:db8::1");
}

TEST(RtcText, IceUrlsThatCannotBeUsedAreRefused) {
  const char* bad[] = {
      "http://127.0.0.1:3478",               // scheme
      "stun:127.0.0.1:3478?transport=udp",   // stun takes no query
      "turn:127.0.0.1:3478?transport=sctp",  // transport
      "turn:127.0.0.1:3478?foo=1",           // query key
      "turn:127.0.0.1:0",                    // port
      "turn:127.0.0.1:65536",
      "turn:127.0.0.1:",
      "turn:",                     // host
      "turn:user@127.0.0.1:3478",  // userinfo belongs in username/credential
      "stun:h st:3478",
      "stun:[::1",
  };
  for (const char* url : bad) EXPECT_THROW(parse_ice_url(url), rtc::Error) << url;
}

TEST(RtcText, CandidateLines) {
  const char* good[] = {
      "candidate:1 1 UDP 2114977791 127.0.0.1 49373 typ host",
      "a=candidate:1 1 UDP 2114977791 127.0.0.1 49373 typ host",
      "candidate:1663984543 1 udp 2122260223 127.0.0.1 60631 typ host generation 0 ufrag lWfg network-id 1",
      "candidate:2642720523 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0",
      "candidate:3 1 UDP 16777215 127.0.0.1 49160 typ relay raddr 127.0.0.1 rport 49160",
      "candidate:4 1 udp 2122262783 2001:db8::1 5000 typ host",
      "candidate:5 1 udp 2122262783 0a1b2c3d-aaaa.local 5000 typ host",
  };
  for (const char* c : good) EXPECT_NO_THROW(check_candidate_line(c)) << c;
  EXPECT_EQ(check_candidate_line("a=candidate:1 1 UDP 1 127.0.0.1 1 typ host"),
            "candidate:1 1 UDP 1 127.0.0.1 1 typ host");
  const char* bad[] = {
      "",
      "garbage",
      "candidate:",
      "candidate:1 1 UDP 2114977791 127.0.0.1 49373",            // no typ
      "candidate:1 1 UDP 2114977791 127.0.0.1 49373 type host",  // typ misspelt
      "candidate:1 0 UDP 2114977791 127.0.0.1 49373 typ host",   // component 0
      "candidate:1 1 UDP 21149777910 127.0.0.1 49373 typ host",  // priority > 2^32-1
      "candidate:1 1 UDP 2114977791 127.0.0.1 65536 typ host",   // port
      "candidate:1 1 UDP x 127.0.0.1 1 typ host",                // priority not a number
      "candidate:1 1 UDP 1 127.0.0.1 1 typ host raddr",          // extension without value
      "candidate:1 1 UDP 1 127.0.0.1/8 1 typ host",              // address
      "candidate:f*o 1 UDP 1 127.0.0.1 1 typ host",              // foundation
  };
  for (const char* c : bad) EXPECT_THROW(check_candidate_line(c), rtc::Error) << c;
  EXPECT_EQ(candidate_ufrag("candidate:1 1 udp 1 127.0.0.1 1 typ host generation 0 ufrag lWfg"), "lWfg");
  EXPECT_EQ(candidate_ufrag("candidate:1 1 udp 1 127.0.0.1 1 typ host"), std::nullopt);
}

TEST(RtcText, SdpStructure) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  EXPECT_NO_THROW(check_sdp_structure(head));
  EXPECT_NO_THROW(
      check_sdp_structure(head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"));
  EXPECT_NO_THROW(
      check_sdp_structure("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0"));  // bare LF, no final break
  struct Case {
    std::string sdp, why;
  } bad[] = {
      {"", "empty"},
      {"hello world", "<letter>="},
      {"v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "v=0"},
      {"v=0\r\ns=-\r\nt=0 0\r\n", "origin"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\n", "session name"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP x\r\nt=0 0\r\n", "timing"},
      {head + "\r\na=mid:0\r\n", "empty line"},
      {head + "A=x\r\n", "<letter>="},
  };
  for (const auto& c : bad) {
    try {
      check_sdp_structure(c.sdp);
      ADD_FAILURE() << "accepted: " << c.sdp;
    } catch (const rtc::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("invalid SDP: ", 0), 0u) << e.what();
    }
  }
}
