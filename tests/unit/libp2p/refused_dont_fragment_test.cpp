// A host that refuses the don't-fragment socket option (IP_MTU_DISCOVER) still carries QUIC, only
// without path-MTU probes. This binary runs with refuse_mtu_discover.c preloaded (see
// CMakeLists.txt), which makes every setsockopt(IP_MTU_DISCOVER) fail with EPERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "swarm_fixture.hpp"
#include "udp_relay.hpp"

namespace {

using namespace test;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::Swarm;
namespace ev = libp2p::event;

TEST(RefusedDontFragment, SwarmsListenDialAndExchangeWithoutPathMtuProbes) {
  {
    // The shim is in place, or this test proves nothing.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int probe = IP_PMTUDISC_PROBE;
    int rv = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    int err = errno;
    ::close(fd);
    ASSERT_EQ(rv, -1) << "run with refuse_mtu_discover preloaded";
    ASSERT_EQ(err, EPERM);
  }
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    const auto& c = addr.components();
    udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]));
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), server, std::chrono::milliseconds(0));
    relay->start();
    b->dial(Multiaddr::ip4_udp_quic({127, 0, 0, 1}, relay->port()).with_peer_id(a->local_peer_id()));
    co_await expect_event<ev::ConnectionEstablished>(*b);
    Bytes body(1 << 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    // A few exchanges, so that probes would have had their time (they start once the handshake is
    // confirmed and are retried after each probe time-out).
    for (int round = 0; round < 5; ++round) {
      Bytes request{'g', 'e', 't'};
      auto id = b->send_request(a->local_peer_id(), kTestProtocol, std::move(request));
      auto req = co_await expect_event<ev::InboundRequest>(*a);
      EXPECT_EQ(req.request, (Bytes{'g', 'e', 't'}));
      EXPECT_TRUE(a->send_response(std::move(req.channel), body));
      auto resp = co_await expect_event<ev::Response>(*b, 10000ms);
      EXPECT_EQ(resp.id, id);
      EXPECT_TRUE(resp.response == body);
      co_await sleep_for(200ms);
    }
    // Without the don't-fragment bit a probe larger than the path would be fragmented and pass,
    // so no datagram may exceed the 1200 bytes every QUIC path carries (RFC 9000 section 14).
    EXPECT_LE(relay->forwarded(false).rbegin()->first, 1200u);
    EXPECT_LE(relay->forwarded(true).rbegin()->first, 1200u);
    relay->stop();
  });
  a.reset();
  b.reset();
  drain(io);
}

}  // namespace
