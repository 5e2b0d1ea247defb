// Hostile and broken peers: the swarm keeps serving everyone else.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <malloc.h>

#include <atomic>
#include <random>

#include "quic.hpp"
#include "swarm_fixture.hpp"
#include "tls.hpp"
#include "udp_relay.hpp"

namespace {

using namespace test;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::Swarm;
using libp2p::detail::CertFlaw;
namespace ev = libp2p::event;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

udp::endpoint udp_of(const Multiaddr& a) {
  const auto& c = a.components();
  asio::ip::address_v4::bytes_type b;
  std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
  return udp::endpoint(asio::ip::address_v4(b), static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]));
}

// Starts `relay` (set up by the caller) and connects `dialer` to `server` through it.
asio::awaitable<void> dial_through(UdpRelay& relay, Swarm& dialer, Swarm& server,
                                   std::chrono::milliseconds limit = 5000ms) {
  relay.start();
  dialer.dial(Multiaddr::ip4_udp_quic({127, 0, 0, 1}, relay.port()).with_peer_id(server.local_peer_id()));
  co_await expect_event<ev::ConnectionEstablished>(dialer, limit);
}

// One request from `client` to `server`, answered with "ok:" plus the request.
asio::awaitable<void> exchange(Swarm& client, Swarm& server, std::string_view body) {
  auto id = client.send_request(server.local_peer_id(), kTestProtocol, text(body));
  auto req = co_await expect_event<ev::InboundRequest>(server);
  Bytes answer = text("ok:" + std::string(req.request.begin(), req.request.end()));
  server.send_response(std::move(req.channel), answer);
  auto resp = co_await expect_event<ev::Response>(client);
  EXPECT_EQ(resp.id, id);
  EXPECT_EQ(resp.response, answer);
}

TEST(Robustness, GarbageDatagramsAreIgnored) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);

    udp::socket stranger(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
      size_t len = i % 3 == 0 ? 1200 + rng() % 200 : rng() % 1500;
      Bytes junk(len);
      for (auto& x : junk) x = static_cast<uint8_t>(rng());
      if (!junk.empty()) {
        // Long headers claiming QUIC v1 reach the accept path; short ones the connection table.
        if (i % 2 == 0 && len > 6) {
          junk[0] = 0xc0 | (junk[0] & 0x0f);
          junk[1] = 0, junk[2] = 0, junk[3] = 0, junk[4] = 1;
          junk[5] = 8;
        } else {
          junk[0] = 0x40 | (junk[0] & 0x3f);
        }
      }
      stranger.send_to(asio::buffer(junk), udp_of(addr));
    }
    co_await sleep_for(200ms);
    co_await exchange(*b, *a, "still there");
    // A new connection is still accepted.
    auto c = std::make_unique<Swarm>(test_config(), io.get_executor());
    c->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*c);
    co_await exchange(*c, *a, "newcomer");
    c.reset();
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Robustness, FlawedCertificatesAreRefusedOnBothSides) {
  struct Case {
    CertFlaw flaw;
    const char* reason;
  } cases[] = {
      {CertFlaw::no_extension, "lacks the libp2p public key extension"},
      {CertFlaw::bad_signature, "host key signature is invalid"},
      {CertFlaw::bad_self_signature, "self-signature is invalid"},
      {CertFlaw::expired, "not valid at this time"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto good = std::make_unique<Swarm>(test_config(), io.get_executor());
    auto other = std::make_unique<Swarm>(test_config(), io.get_executor());
    libp2p::detail::set_test_certificate_flaw(c.flaw);
    auto bad = std::make_unique<Swarm>(test_config(), io.get_executor());
    libp2p::detail::set_test_certificate_flaw(CertFlaw::none);
    run_test(io, [&]() -> asio::awaitable<void> {
      auto good_addr = co_await listen_local(*good);
      auto bad_addr = co_await listen_local(*bad);
      // We dial the flawed peer: our verification names the flaw.
      other->dial(bad_addr);
      auto df = co_await expect_event<ev::DialFailure>(*other);
      EXPECT_NE(df.reason.find(c.reason), std::string::npos) << df.reason;
      // The flawed peer dials us: refused, and we keep serving.
      bad->dial(good_addr);
      co_await expect_event<ev::DialFailure>(*bad);
      EXPECT_TRUE(good->connected_peers().empty());
      other->dial(good_addr);
      co_await expect_event<ev::ConnectionEstablished>(*other);
      co_await exchange(*other, *good, "fine");
    });
    good.reset();
    other.reset();
    bad.reset();
    drain(io);
  }
}

TEST(Robustness, PeerVanishingMidExchangeEndsInTimeOut) {
  asio::io_context io;
  auto cfg = test_config();
  cfg.request_timeout = 800ms;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg), io.get_executor());
  auto c = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 1ms);
    co_await dial_through(*relay, *b, *a);
    c->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*c);

    auto id = b->send_request(a->local_peer_id(), kTestProtocol, text("are you there?"));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    relay->cut();
    a->send_response(std::move(req.channel), text("lost on the way"));
    auto f = co_await expect_event<ev::OutboundFailure>(*b, 3000ms);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.reason, "request timed out");
    // The responder is not stuck: it serves another peer.
    co_await exchange(*c, *a, "others are served");
    relay->stop();
  });
  a.reset();
  b.reset();
  c.reset();
  drain(io);
}

// A piecewise body is produced only a little ahead of the peer's acknowledgements: on a path
// that went dead, the responder stops asking for pieces instead of queueing the whole 10 MiB (up
// to the stream's 8 MiB send buffer) that nobody acknowledges.
TEST(Robustness, PiecewiseBodyWaitsForAcknowledgementsOnADeadPath) {
  struct CountingBody : libp2p::ResponseBody {
    explicit CountingBody(std::shared_ptr<std::atomic<size_t>> p) : produced(std::move(p)) {}
    size_t next(std::span<uint8_t> out) override {
      size_t n = std::min(out.size(), (10u << 20) - produced->load());
      std::fill_n(out.begin(), n, uint8_t{0x5a});
      *produced += n;
      return n;
    }
    std::shared_ptr<std::atomic<size_t>> produced;
  };
  asio::io_context io;
  auto cfg = test_config();
  cfg.request_timeout = 1500ms;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 1ms);
    co_await dial_through(*relay, *b, *a);
    b->send_request(a->local_peer_id(), kTestProtocol, text("big"));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    relay->cut();
    auto produced = std::make_shared<std::atomic<size_t>>(0);
    a->send_response(std::move(req.channel), std::make_unique<CountingBody>(produced));
    co_await sleep_for(kvtest::scaled(500ms));
    // One megabyte ahead plus the piece that crossed it.
    EXPECT_GT(produced->load(), 0u);
    EXPECT_LE(produced->load(), (1u << 20) + (256u << 10));
    co_await expect_event<ev::OutboundFailure>(*b, 3000ms);
    relay->stop();
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Robustness, TenMiBResponseCrossesA50msPath) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 25ms);
    co_await dial_through(*relay, *b, *a);
    Bytes big(10 << 20, 0x5a);
    b->send_request(a->local_peer_id(), kTestProtocol, text("big"));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    a->send_response(std::move(req.channel), big);
    // Within the default 10 s request time-out, or the exchange would have failed.
    auto resp = co_await expect_event<ev::Response>(*b, 12000ms);
    EXPECT_EQ(resp.response.size(), big.size());
    relay->stop();
  });
  a.reset();
  b.reset();
  drain(io);
}

// Flow control under loss: windows of a dozen packets, so the sender keeps running out of credit
// (they are smaller than what the congestion window allows even at this loss), while the credit
// updates (MAX_DATA, MAX_STREAM_DATA) are lost now and then like everything else. In one case the
// connection's window binds (no stream credit is due for megabytes), in the other the stream's.
// The response must still arrive whole, byte for byte, well within its time-out.
TEST(Robustness, TenMiBResponseThroughFivePercentLossInBothDirections) {
  struct Case {
    const char* binding;
    uint64_t stream_window, connection_window;
  } cases[] = {
      {"connection window", 4 << 20, 16 << 10},
      {"stream window", 16 << 10, 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    libp2p::detail::TransportSettings small;
    small.stream_window = small.max_stream_window = c.stream_window;
    small.connection_window = small.max_connection_window = c.connection_window;
    auto config = [] {
      auto cfg = test_config();
      cfg.connection_timeout = 20s;
      cfg.request_timeout = 60s;
      return cfg;
    };
    asio::io_context io;
    libp2p::detail::set_test_transport_settings(small);
    auto a = std::make_unique<Swarm>(config(), io.get_executor());
    auto b = std::make_unique<Swarm>(config(), io.get_executor());
    libp2p::detail::set_test_transport_settings(std::nullopt);
    run_test(
        io,
        [&]() -> asio::awaitable<void> {
          auto addr = co_await listen_local(*a);
          auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 1ms);
          relay->drop(0.05, 20240611);
          co_await dial_through(*relay, *b, *a, 20000ms);
          Bytes big(10 << 20);
          for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + (i >> 16));
          auto id = b->send_request(a->local_peer_id(), kTestProtocol, text("all of it"));
          auto req = co_await expect_event<ev::InboundRequest>(*a, 20000ms);
          EXPECT_EQ(req.request, text("all of it"));
          a->send_response(std::move(req.channel), big);
          auto resp = co_await expect_event<ev::Response>(*b, 60000ms);
          EXPECT_EQ(resp.id, id);
          EXPECT_EQ(resp.response.size(), big.size());
          EXPECT_TRUE(resp.response == big);
          EXPECT_GT(relay->dropped(), 100u);
          relay->stop();
        },
        120s);
    a.reset();
    b.reset();
    drain(io);
  }
}

// Path MTU discovery: on a plain loopback path the packets grow past the 1200 bytes every QUIC
// path must carry, to the loopback size; on a loopback address whose path drops datagrams over an
// Ethernet MTU (1500 bytes), or over 1300 bytes, the lost probes cost no data and the packets
// settle at the largest probed size the path delivers.
TEST(Robustness, PacketsGrowToTheLargestSizeThePathCarries) {
  struct Case {
    size_t path_limit;
    size_t largest;  // datagram size the sender settles at
  } cases[] = {
      {SIZE_MAX, 16000},
      {1500, 1452},
      {1300, 1232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_limit);
    asio::io_context io;
    auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
    auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
    run_test(io, [&]() -> asio::awaitable<void> {
      auto addr = co_await listen_local(*a);
      auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 0ms);
      relay->limit_datagrams(c.path_limit);
      co_await dial_through(*relay, *b, *a);
      const Bytes body(1 << 20, 0x33);
      // Counts the datagrams over 1200 bytes that reached the client: the response's packets,
      // not only the probes.
      auto large_to_client = [&] {
        size_t n = 0;
        for (auto [size, count] : relay->forwarded(false))
          if (size > 1200) n += count;
        return n;
      };
      // Each failed probe size costs a few probe time-outs before the next size is tried.
      for (int round = 0; round < 30 && large_to_client() < 200; ++round) {
        b->send_request(a->local_peer_id(), kTestProtocol, text("body"));
        auto req = co_await expect_event<ev::InboundRequest>(*a);
        a->send_response(std::move(req.channel), body);
        auto resp = co_await expect_event<ev::Response>(*b);
        EXPECT_EQ(resp.response.size(), body.size());
        co_await sleep_for(100ms);
      }
      EXPECT_GE(large_to_client(), 200u);
      EXPECT_EQ(relay->forwarded(false).rbegin()->first, c.largest);
      EXPECT_LE(relay->forwarded(true).rbegin()->first, c.largest);
      relay->stop();
    });
    a.reset();
    b.reset();
    drain(io);
  }
}

// Any next event of `s`; fails after `limit` (scaled).
asio::awaitable<libp2p::SwarmEvent> next_event(Swarm& s, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kvtest::scaled(limit));
  for (;;) {
    if (auto e = s.try_next_event()) co_return std::move(*e);
    auto r = co_await (s.wait_event() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw std::runtime_error("timed out waiting for an event");
  }
}

// A CONNECTION_CLOSE that the path loses is sent again for the packets that still arrive while the
// connection is closing (RFC 9000 section 10.2.1): the peer hears of the close with its next
// packet, not at its QUIC idle time-out. The path's 100 ms each way makes the closing period (three
// probe time-outs) last well over half a second, so a loaded machine still gets a's packet to b in
// time; on plain loopback it is under a tenth of a second.
TEST(Robustness, ALostCloseIsSentAgainForPacketsThatArriveWhileClosing) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto closing = test_config();
  closing.idle_connection_timeout = 1000ms;
  auto b = std::make_unique<Swarm>(std::move(closing), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*b);
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), udp_of(addr), 100ms);
    co_await dial_through(*relay, *a, *b);
    relay->block_to_client(true);  // b's close is lost on the way
    auto idle = co_await expect_event<ev::ConnectionClosed>(*b);
    EXPECT_EQ(idle.reason, "idle");
    relay->block_to_client(false);
    // a still takes the connection for open; its request reaches b while b is closing.
    auto id = a->send_request(b->local_peer_id(), kTestProtocol, text("anyone?"));
    auto closed = co_await expect_event<ev::ConnectionClosed>(*a);
    EXPECT_NE(closed.reason.find("closed by peer"), std::string::npos) << closed.reason;
    auto failed = co_await expect_event<ev::OutboundFailure>(*a);
    EXPECT_EQ(failed.id, id);
    relay->stop();
  });
  a.reset();
  b.reset();
  drain(io);
}

// Bytes the process holds on its heap (glibc's count; a sanitizer's allocator reports none).
size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A flood of handshakes from one process: the listener holds at most its cap of inbound
// connections and refuses the rest at the QUIC level, still serves the connections it holds,
// gives their memory back once the flood has left and accepts newcomers again.
TEST(Robustness, InboundConnectionsBeyondTheCapAreRefused) {
  asio::io_context io;
  // No connection may end of idleness while the flood is under way: a loaded machine under a
  // sanitizer takes longer than the usual idle time-out for the 1,100 handshakes.
  auto held = [] {
    auto cfg = test_config();
    cfg.idle_connection_timeout = 600s;
    // Pings run on every connection during the flood, as they do on a machine slow enough that
    // the flood outlasts the usual 15 s interval: the bytes each connection receives must go
    // with it.
    cfg.ping_interval = 1s;
    return cfg;
  };
  auto server = std::make_unique<Swarm>(held(), io.get_executor());
  auto flood = std::make_unique<Swarm>(held(), io.get_executor());
  const size_t cap = libp2p::SwarmConfig{libp2p::Ed25519Keypair::generate()}.max_inbound_connections;
  ASSERT_EQ(cap, 1024u);
  const size_t dials = cap + 76;
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto addr = co_await listen_local(*server);
        const size_t heap_before = heap_in_use();
        // Dials without a peer id are not merged into one connection per peer.
        const Multiaddr plain = addr.without_peer_id();
        size_t established = 0, refused = 0;
        for (size_t sent = 0; sent < dials;) {
          const size_t wave = std::min<size_t>(100, dials - sent);
          for (size_t i = 0; i < wave; ++i) flood->dial(plain);
          sent += wave;
          while (established + refused < sent) {
            auto e = co_await next_event(*flood, 20s);
            if (std::holds_alternative<ev::ConnectionEstablished>(e)) {
              ++established;
            } else if (auto* f = std::get_if<ev::DialFailure>(&e)) {
              EXPECT_EQ(f->reason, "closed by peer: too many connections (code 2)");
              ++refused;
            }
          }
        }
        EXPECT_EQ(established, cap);
        EXPECT_EQ(refused, dials - cap);
        co_await exchange(*flood, *server, "still served");

        // Once the flood has gone, every slot is free again and the connections' memory (some
        // 40 KiB each, both sides in this process) is released.
        flood->shutdown();
        for (size_t closed = 0; closed < cap;) {
          auto e = co_await next_event(*server, 20s);
          if (std::holds_alternative<ev::ConnectionClosed>(e)) ++closed;
        }
        flood.reset();
        // The closed connections wind down on the swarm's tasks: every Connection object of both
        // sides is freed (nothing that outlived them holds one), and their memory goes with them.
        const auto released_by = std::chrono::steady_clock::now() + kvtest::scaled(5s);
        while (libp2p::detail::live_connection_count() > 0 && std::chrono::steady_clock::now() < released_by)
          co_await sleep_for(50ms);
        EXPECT_EQ(libp2p::detail::live_connection_count(), 0u) << "Connection objects kept after they closed";
        while (heap_in_use() >= heap_before + (8u << 20) && std::chrono::steady_clock::now() < released_by)
          co_await sleep_for(50ms);
        EXPECT_LT(heap_in_use(), heap_before + (8u << 20)) << "heap bytes kept after the connections closed";
        auto late = std::make_unique<Swarm>(test_config(), io.get_executor());
        for (int i = 0; i < 3; ++i) late->dial(plain);
        for (int i = 0; i < 3; ++i) co_await expect_event<ev::ConnectionEstablished>(*late, 10s);
        co_await exchange(*late, *server, "newcomer");
        late.reset();
      },
      180s);
  server.reset();
  flood.reset();
  drain(io);
}

}  // namespace
