#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "swarm_fixture.hpp"
#include "udp_relay.hpp"

namespace {

using namespace test;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::Swarm;
namespace ev = libp2p::event;
using udp = boost::asio::ip::udp;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Answers every inbound request of `s` with `reply(request)` until the test ends.
asio::awaitable<void> serve(Swarm& s, std::function<Bytes(const Bytes&)> reply, int count) {
  for (int i = 0; i < count; ++i) {
    auto req = co_await expect_event<ev::InboundRequest>(s, 30000ms);
    EXPECT_TRUE(s.send_response(std::move(req.channel), reply(req.request)));
  }
}

TEST(Swarm, TwoNodesExchangeRequestsAndStayConnectedAfterAPause) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    EXPECT_EQ(addr.to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u);
    b->dial(addr);
    auto est = co_await expect_event<ev::ConnectionEstablished>(*b);
    EXPECT_EQ(est.peer, a->local_peer_id());
    EXPECT_FALSE(est.inbound);
    auto est_a = co_await expect_event<ev::ConnectionEstablished>(*a);
    EXPECT_EQ(est_a.peer, b->local_peer_id());
    EXPECT_TRUE(est_a.inbound);

    // The dialer asks after a pause longer than the download engine's; the connection is still up.
    co_await sleep_for(1500ms);
    EXPECT_EQ(b->connected_peers(), std::vector{a->local_peer_id()});
    EXPECT_TRUE(a->is_connected(b->local_peer_id()));

    auto id = b->send_request(a->local_peer_id(), kTestProtocol, text("ping?"));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    EXPECT_EQ(req.peer, b->local_peer_id());
    EXPECT_EQ(req.protocol, kTestProtocol);
    EXPECT_EQ(req.request, text("ping?"));
    EXPECT_TRUE(req.channel.is_open());
    EXPECT_TRUE(a->send_response(std::move(req.channel), text("pong!")));
    auto resp = co_await expect_event<ev::Response>(*b);
    EXPECT_EQ(resp.id, id);
    EXPECT_EQ(resp.response, text("pong!"));
    auto sent = co_await expect_event<ev::ResponseSent>(*a);
    EXPECT_EQ(sent.id, req.id);

    // Both directions, many at once, with an empty request and an empty response.
    std::vector<libp2p::RequestId> ids;
    for (int i = 0; i < 150; ++i)
      ids.push_back(a->send_request(b->local_peer_id(), kTestProtocol, Bytes(i, uint8_t(i))));
    auto server = [&]() -> asio::awaitable<void> {
      co_await serve(
          *b, [](const Bytes& r) { return r.empty() ? Bytes{} : Bytes(r.rbegin(), r.rend()); }, 150);
    };
    asio::co_spawn(io, server(), asio::detached);
    std::set<libp2p::RequestId> seen;
    for (int i = 0; i < 150; ++i) {
      auto r = co_await expect_event<ev::Response>(*a, 20000ms);
      seen.insert(r.id);
    }
    EXPECT_EQ(seen.size(), 150u);
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Swarm, IdleConnectionClosesAfterItsKeepAlivePeriod) {
  asio::io_context io;
  auto cfg = test_config();
  cfg.idle_connection_timeout = 400ms;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    auto closed = co_await expect_event<ev::ConnectionClosed>(*b, 3000ms);
    EXPECT_EQ(closed.reason, "idle");
    EXPECT_TRUE(b->connected_peers().empty());
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Swarm, TenMiBResponseAndCaps) {
  asio::io_context io;
  auto a =
      std::make_unique<Swarm>(test_config({{kTestProtocol, 100, 10 << 20, true, true}}), io.get_executor());
  auto b =
      std::make_unique<Swarm>(test_config({{kTestProtocol, 100, 10 << 20, true, true}}), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    Bytes big(10 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    // A request over the cap reaches the handler cut at the cap.
    b->send_request(a->local_peer_id(), kTestProtocol, Bytes(1000, 'x'));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    EXPECT_EQ(req.request, Bytes(100, 'x'));
    a->send_response(std::move(req.channel), big);
    auto resp = co_await expect_event<ev::Response>(*b, 20000ms);
    EXPECT_TRUE(resp.response == big);
    // A response over the cap arrives cut at the cap.
    b->send_request(a->local_peer_id(), kTestProtocol, text("again"));
    req = co_await expect_event<ev::InboundRequest>(*a);
    big.push_back(1);
    a->send_response(std::move(req.channel), big);
    resp = co_await expect_event<ev::Response>(*b, 20000ms);
    EXPECT_EQ(resp.response.size(), size_t(10 << 20));
  });
  a.reset();
  b.reset();
  drain(io);
}

// Far more data than the connection's flow-control window over one connection, with requests cut
// at their cap and reset exchanges in between: every byte taken from the transport must return its
// credit, or the connection stalls.
TEST(Swarm, LongLivedConnectionKeepsItsWindow) {
  asio::io_context io;
  auto a =
      std::make_unique<Swarm>(test_config({{kTestProtocol, 100, 10 << 20, true, true}}), io.get_executor());
  auto b =
      std::make_unique<Swarm>(test_config({{kTestProtocol, 100, 10 << 20, true, true}}), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    const Bytes big(10 << 20, 0x42);
    for (int i = 0; i < 20; ++i) {
      b->send_request(a->local_peer_id(), kTestProtocol, Bytes(i % 2 ? 300000 : 10, 'r'));
      auto req = co_await expect_event<ev::InboundRequest>(*a);
      if (i % 5 == 4) {
        { auto dropped = std::move(req.channel); }
        co_await expect_event<ev::OutboundFailure>(*b);
        continue;
      }
      a->send_response(std::move(req.channel), big);
      auto resp = co_await expect_event<ev::Response>(*b, 20000ms);
      EXPECT_EQ(resp.response.size(), big.size());
    }
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Swarm, FailuresAreReportedWithReadableReasons) {
  asio::io_context io;
  auto cfg_a = test_config();
  cfg_a.request_timeout = 700ms;
  auto cfg_b =
      test_config({{kTestProtocol, 1 << 20, 10 << 20, true, true}, {"/only/ours/1", 100, 100, true, true}});
  cfg_b.request_timeout = 700ms;
  auto a = std::make_unique<Swarm>(std::move(cfg_a), io.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg_b), io.get_executor());
  auto stranger = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    // Wrong peer id in the address: the handshake is refused.
    b->dial(addr.without_peer_id().with_peer_id(stranger->local_peer_id()));
    auto df = co_await expect_event<ev::DialFailure>(*b);
    EXPECT_EQ(df.peer, stranger->local_peer_id());
    EXPECT_NE(df.reason.find("peer id mismatch"), std::string::npos) << df.reason;
    EXPECT_TRUE(b->connected_peers().empty());

    // Not connected at all.
    auto id0 = b->send_request(a->local_peer_id(), kTestProtocol, text("x"));
    auto f0 = co_await expect_event<ev::OutboundFailure>(*b);
    EXPECT_EQ(f0.id, id0);
    EXPECT_EQ(f0.reason, "not connected to peer");

    // A request sent while the dial is in progress waits for it.
    b->dial(addr);
    auto id1 = b->send_request(a->local_peer_id(), "/only/ours/1", text("x"));
    auto f1 = co_await expect_event<ev::OutboundFailure>(*b);
    EXPECT_EQ(f1.id, id1);
    EXPECT_EQ(f1.reason, "protocol not supported");

    // The responder never answers: both sides see the time-out.
    auto id2 = b->send_request(a->local_peer_id(), kTestProtocol, text("slow"));
    auto held = co_await expect_event<ev::InboundRequest>(*a);
    auto f2 = co_await expect_event<ev::OutboundFailure>(*b);
    EXPECT_EQ(f2.id, id2);
    EXPECT_EQ(f2.reason, "request timed out");
    auto inf = co_await expect_event<ev::InboundFailure>(*a);
    EXPECT_EQ(inf.id, held.id);
    EXPECT_FALSE(held.channel.is_open());
    EXPECT_FALSE(a->send_response(std::move(held.channel), text("late")));

    // The responder drops the channel: the requester fails at once, not at its time-out.
    auto id3 = b->send_request(a->local_peer_id(), kTestProtocol, text("drop me"));
    { auto req = co_await expect_event<ev::InboundRequest>(*a); }
    auto start = std::chrono::steady_clock::now();
    auto f3 = co_await expect_event<ev::OutboundFailure>(*b);
    EXPECT_EQ(f3.id, id3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
    auto inf3 = co_await expect_event<ev::InboundFailure>(*a);
    EXPECT_EQ(inf3.reason, "response omitted");

    // Unreachable address: the dial ends with a failure within the connection time-out.
    EXPECT_THROW(b->dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/1")), libp2p::DialError);
    EXPECT_THROW(a->listen(Multiaddr::parse("/dns4/localhost/udp/0/quic-v1")), libp2p::ListenError);
  });
  a.reset();
  b.reset();
  stranger.reset();
  drain(io);
}

// The interface addresses of a wildcard listener appear together: a reader on another thread that
// finds the list non-empty (as the chunk node does once, at its start) finds all of them.
TEST(Swarm, AWildcardListenersAddressesAppearTogether) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    Swarm s(test_config(), io.get_executor());
    std::atomic<bool> stop{false}, done{false};
    std::vector<Multiaddr> seen;
    std::thread reader([&] {
      while (!stop && seen.empty()) seen = s.listen_addresses();
      done = true;
    });
    s.listen(Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    const auto listening = std::chrono::steady_clock::now() + kvtest::scaled(1s);
    while (s.listen_addresses().empty() && std::chrono::steady_clock::now() < listening) io.run_for(10ms);
    // The reader ends once it has seen the list (on a loaded machine it may not have run yet).
    const auto read = std::chrono::steady_clock::now() + kvtest::scaled(5s);
    while (!done && std::chrono::steady_clock::now() < read) std::this_thread::sleep_for(10ms);
    stop = true;
    reader.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, s.listen_addresses()) << "round " << round;
    s.shutdown();
    io.run_for(50ms);
  }
}

TEST(Swarm, WildcardListenReportsEveryInterfaceAndDeadAddressesTimeOut) {
  asio::io_context io;
  auto cfg = test_config();
  cfg.connection_timeout = 500ms;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    a->listen(Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
    auto first = co_await expect_event<ev::NewListenAddr>(*a);
    co_await sleep_for(100ms);
    auto all = a->listen_addresses();
    if (all.empty()) throw std::runtime_error("no listen addresses");
    EXPECT_EQ(all.front(), first.address);
    bool loopback = false;
    for (auto& addr : all) {
      auto t = addr.to_string();
      EXPECT_TRUE(t.rfind("/ip4/", 0) == 0 && t.ends_with("/quic-v1")) << t;
      EXPECT_EQ(addr.components()[1].value, first.address.components()[1].value) << t;  // one port
      loopback |= t.rfind("/ip4/127.0.0.1/udp/", 0) == 0;
    }
    EXPECT_TRUE(loopback);
    // Reachable through the wildcard listener.
    b->dial(Multiaddr::parse("/ip4/127.0.0.1/udp/" + first.address.components()[1].value_text() + "/quic-v1")
                .with_peer_id(a->local_peer_id()));
    co_await expect_event<ev::ConnectionEstablished>(*b);

    // Nobody answers on this port: the dial fails at the connection time-out.
    udp::socket silent(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    b->dial(Multiaddr::ip4_udp_quic({127, 0, 0, 1}, silent.local_endpoint().port()));
    auto start = std::chrono::steady_clock::now();
    auto df = co_await expect_event<ev::DialFailure>(*b, 3000ms);
    EXPECT_EQ(df.reason, "handshake timed out");
    EXPECT_FALSE(df.peer.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  });
  a.reset();
  b.reset();
  drain(io);
}

// The layer's routine events (listening, connections, exchanges, pings, idle closing, shutdown)
// are debug lines: at the program's default level its standard output holds only its own lines.
TEST(Swarm, RoutineEventsAreLoggedAtDebugOnly) {
  struct Sink {
    std::mutex mu;
    size_t debug = 0;
    std::vector<std::string> louder;
  };
  auto sink = std::make_shared<Sink>();
  auto config = [&] {
    auto cfg = test_config();
    cfg.ping_interval = 100ms;
    cfg.idle_connection_timeout = 600ms;
    cfg.log = [sink](libp2p::LogLevel level, std::string_view m) {
      std::lock_guard lock(sink->mu);
      if (level == libp2p::LogLevel::debug) {
        ++sink->debug;
      } else {
        sink->louder.emplace_back(m);
      }
    };
    return cfg;
  };
  asio::io_context io;
  auto a = std::make_unique<Swarm>(config(), io.get_executor());
  auto b = std::make_unique<Swarm>(config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    b->send_request(a->local_peer_id(), kTestProtocol, text("hello"));
    auto req = co_await expect_event<ev::InboundRequest>(*a);
    a->send_response(std::move(req.channel), text("hi"));
    co_await expect_event<ev::Response>(*b);
    co_await expect_event<ev::ConnectionClosed>(*b, 3000ms);  // idle, after a few pings
  });
  a.reset();
  b.reset();
  drain(io);
  std::lock_guard lock(sink->mu);
  EXPECT_GT(sink->debug, 0u);
  EXPECT_TRUE(sink->louder.empty()) << sink->louder.front();
}

// The end of a connection is reported before the exchanges that failed with it, also when the
// packets that woke an exchange (the peer's acknowledgements and the echo of its negotiation) and
// the peer's CONNECTION_CLOSE arrive in one receive batch.
TEST(Swarm, ConnectionClosedComesBeforeTheFailuresOfItsExchanges) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*b);
    const auto& c = addr.components();
    udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]));
    auto relay = std::make_shared<UdpRelay>(io.get_executor(), server, 0ms);
    relay->start();
    a->dial(Multiaddr::ip4_udp_quic({127, 0, 0, 1}, relay->port()).with_peer_id(b->local_peer_id()));
    co_await expect_event<ev::ConnectionEstablished>(*a);
    // A first exchange settles the protocol: the next request leaves with its negotiation in one
    // write, and its reader then waits for the echo.
    a->send_request(b->local_peer_id(), kTestProtocol, text("first"));
    auto first = co_await expect_event<ev::InboundRequest>(*b);
    b->send_response(std::move(first.channel), text("ok"));
    co_await expect_event<ev::Response>(*a);

    relay->hold_to_client();
    auto id = a->send_request(b->local_peer_id(), kTestProtocol, text("pending"));
    co_await expect_event<ev::InboundRequest>(*b);
    b->shutdown();
    co_await sleep_for(50ms);  // the echo, the acknowledgements and the close are held
    relay->release_to_client();

    std::vector<std::string> order;
    asio::steady_timer timer(io);
    timer.expires_after(kvtest::scaled(5s));
    while (order.size() < 2) {
      while (auto e = a->try_next_event()) {
        if (auto* f = std::get_if<ev::OutboundFailure>(&*e)) {
          EXPECT_EQ(f->id, id);
          EXPECT_NE(f->reason.find("closed"), std::string::npos) << f->reason;
        }
        if (std::holds_alternative<ev::OutboundFailure>(*e) ||
            std::holds_alternative<ev::ConnectionClosed>(*e))
          order.emplace_back(libp2p::event_name(*e));
      }
      if (order.size() >= 2) break;
      auto r = co_await (a->wait_event() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) throw std::runtime_error("timed out waiting for the end of the connection");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ConnectionClosed", "OutboundFailure"}));
    relay->stop();
  });
  a.reset();
  b.reset();
  drain(io);
}

TEST(Swarm, ShutdownClosesConnectionsAndEndsTheEventStream) {
  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*a);
    auto id = a->send_request(b->local_peer_id(), kTestProtocol, text("pending"));
    (void)id;
    co_await expect_event<ev::InboundRequest>(*b);
    b->shutdown();
    auto ended = co_await b->next_event();
    EXPECT_FALSE(ended.has_value());
    auto closed = co_await expect_event<ev::ConnectionClosed>(*a);
    EXPECT_EQ(closed.peer, b->local_peer_id());
    auto f = co_await expect_event<ev::OutboundFailure>(*a);
    EXPECT_NE(f.reason.find("closed"), std::string::npos) << f.reason;
    EXPECT_TRUE(a->connected_peers().empty());
  });
  a.reset();
  b.reset();
  drain(io);
}

}  // namespace
