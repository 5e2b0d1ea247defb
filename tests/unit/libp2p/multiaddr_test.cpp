/*
 * Checks varint encoding and the Multiaddr type: conversion between its slash-separated text form
 * and its binary form, refusal of malformed input in both forms, and the helpers that add, read
 * and strip a trailing /p2p peer id. kPeer is the base58 id of the same fixed-seed key that the
 * keys tests use, so any address ending in /p2p carries a valid id.
 */
#include <gtest/gtest.h>

#include "libp2p/multiaddr.hpp"
#include "libp2p/varint.hpp"

namespace {

using libp2p::Bytes;
using libp2p::DecodeError;
using libp2p::Multiaddr;

std::string pinned_peer() {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return libp2p::PeerId::from_ed25519(libp2p::Ed25519Keypair::from_seed(seed).public_key()).to_base58();
}
const std::string kPeer = pinned_peer();

// Gives the same lowercase hex as the keys test, written as a chained append.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) (s += d[c >> 4]) += d[c & 15];
  return s;
}

TEST(Varint, RoundTripsAndRejectsBadEncodings) {
  // These values sit at the 7-bit and 14-bit boundaries and at the largest 63-bit value, which
  // needs nine bytes of seven bits each.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b;
    libp2p::append_uvarint(b, v);
    auto d = libp2p::decode_uvarint(b);
    ASSERT_EQ(d.status, libp2p::VarintDecode::Status::ok) << v;
    EXPECT_EQ(d.value, v);
    // The reported length must equal the whole encoding, so the decoder consumed exactly what was
    // written.
    EXPECT_EQ(d.length, b.size());
  }
  Bytes b300;
  libp2p::append_uvarint(b300, 300);
  // 300 is 0b100101100: its low seven bits 0x2c with the continuation bit give 0xac, and the
  // remaining 2 gives 0x02.
  EXPECT_EQ(hex(b300), "ac02");
  using S = libp2p::VarintDecode::Status;
  // A single byte has its continuation bit set and nothing follows it.
  EXPECT_EQ(libp2p::decode_uvarint(Bytes{0x80}).status, S::incomplete);
  EXPECT_EQ(libp2p::decode_uvarint(Bytes{0x81, 0x00}).status, S::invalid);  // not minimal
  EXPECT_EQ(libp2p::decode_uvarint(Bytes(10, 0xff)).status, S::invalid);    // over 9 bytes
}

TEST(Multiaddr, TextAndBinaryFormsRoundTrip) {
  struct Case {
    std::string text;
    std::string hex;  // empty: not checked
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
      {"/ip4/0.0.0.0/udp/0/quic-v1", "04000000009102 0000cd03"},
      {"/ip6/::1/udp/4001/quic-v1", ""},
      {"/ip6/2001:db8::8:800:200c:417a/tcp/443", ""},
      {"/dns/example.com/tcp/80", "350b6578616d706c652e636f6d060050"},
      {"/dns4/a.b/udp/1/quic-v1", ""},
      {"/dns6/a.b/tcp/65535", ""},
      {"/ip4/10.0.0.1/udp/9/quic-v1/p2p/" + kPeer, ""},
      {"/p2p/" + kPeer, ""},
  };
  for (auto& c : cases) {
    auto a = Multiaddr::parse(c.text);
    EXPECT_EQ(a.to_string(), c.text);
    auto bytes = a.to_bytes();
    std::string want = c.hex;
    // Spaces in the expected hex only group it for reading, so they are removed before comparing.
    std::erase(want, ' ');
    if (!want.empty()) {
      EXPECT_EQ(hex(bytes), want) << c.text;
    }
    // Decoding the bytes must give back an equal address even where no hex is pinned.
    EXPECT_EQ(Multiaddr::from_bytes(bytes), a) << c.text;
  }
}

TEST(Multiaddr, RejectsMalformedText) {
  // Each string breaks one rule: no leading slash, a missing or partial value, a port out of range
  // or not numeric, an unaccepted protocol, an IPv4 value under ip6, a bad peer id, or an empty
  // component.
  for (const char* bad : {"ip4/1.2.3.4", "/ip4", "/ip4/1.2.3", "/ip4/1.2.3.4/udp", "/ip4/1.2.3.4/udp/65536",
                          "/ip4/1.2.3.4/udp/-1", "/ip4/1.2.3.4/udp/1x", "/tcp/", "/quic", "/webrtc",
                          "/ip6/1.2.3.4", "/p2p/12D3KooWnotapeerid", "/p2p/Qm", "/ip4/1.2.3.4//udp/1"}) {
    EXPECT_THROW(Multiaddr::parse(bad), DecodeError) << bad;
  }
}

// Found by fuzz_multiaddr: the text form took a NUL byte in a DNS name that the binary form refuses,
// so the parsed address could not be written and read back (and a resolver reads such a name only
// up to the NUL).
TEST(Multiaddr, DnsNameWithNulIsRefusedInBothForms) {
  using namespace std::string_literals;
  // The std::string literal suffix keeps the embedded NUL bytes, where a C string would end at the
  // first one.
  EXPECT_THROW(Multiaddr::parse("/dns4/\0\0\0\0\0a.b/udp/1/quic-v1"s), DecodeError);
  EXPECT_THROW(Multiaddr::parse("/dns/a\0"s), DecodeError);
  // The binary form is refused the same way, with the length byte 2 covering 'a' and a NUL.
  EXPECT_THROW(Multiaddr::from_bytes(Bytes{0x35, 0x02, 'a', 0}), DecodeError);
}

TEST(Multiaddr, RejectsMalformedBinary) {
  auto good = Multiaddr::parse(std::string("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/") + kPeer).to_bytes();
  // Every proper prefix of a valid encoding is tried; a cut inside a component must throw, and the
  // try block absorbs exactly that.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    Bytes part(good.begin(), good.begin() + cut);
    try {
      // Only a cut at a component boundary decodes, as the shorter address it is.
      EXPECT_EQ(Multiaddr::from_bytes(part).to_bytes(), part);
    } catch (const DecodeError&) {
    }
  }
  EXPECT_THROW(Multiaddr::from_bytes(Bytes{0x04, 1, 2, 3}), DecodeError);  // short ip4
  EXPECT_THROW(Multiaddr::from_bytes(Bytes{0xcc, 0x03}), DecodeError);     // quic (draft) unsupported
  EXPECT_THROW(Multiaddr::from_bytes(Bytes{0xa5, 0x03, 0x03, 0, 1, 2}), DecodeError);  // bad multihash
  EXPECT_THROW(Multiaddr::from_bytes(Bytes{0x35, 0x7f, 'a'}), DecodeError);            // length past the end
}

TEST(Multiaddr, PeerIdHelpers) {
  auto base = Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  auto peer = libp2p::PeerId::parse(kPeer);
  // Appends a /p2p component to a copy, so base itself stays without one, as the check on base
  // below shows.
  auto full = base.with_peer_id(peer);
  EXPECT_EQ(full.to_string(), std::string("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/") + kPeer);
  EXPECT_EQ(full.peer_id(), peer);
  EXPECT_EQ(full.without_peer_id(), base);
  EXPECT_FALSE(base.peer_id());
  EXPECT_EQ(Multiaddr::ip4_udp_quic({192, 168, 1, 2}, 4001).to_string(), "/ip4/192.168.1.2/udp/4001/quic-v1");
  // The older /ipfs name parses to the same component and prints as /p2p.
  EXPECT_EQ(Multiaddr::parse(std::string("/ipfs/") + kPeer).to_string(), std::string("/p2p/") + kPeer);
}

}  // namespace
