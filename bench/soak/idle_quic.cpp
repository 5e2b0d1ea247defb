// soak_idle_quic ADDR COUNT HOLD_SECONDS: opens COUNT QUIC connections (libp2p TLS handshake
// completed) to ADDR ("/ip4/A/udp/P/quic-v1", no /p2p/, so every dial is a connection of its own),
// at most 256 handshakes at a time, then holds them idle for HOLD_SECONDS: no streams, no pings.
// Prints one line per 500 connections and a summary of how many the other side closed meanwhile.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>

#include "libp2p/swarm.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace ev = libp2p::event;

namespace {

struct Counts {
  size_t established = 0, failed = 0, closed = 0;
};

void take(const libp2p::SwarmEvent& e, Counts& c) {
  if (std::holds_alternative<ev::ConnectionEstablished>(e)) ++c.established;
  if (auto* f = std::get_if<ev::DialFailure>(&e)) {
    if (c.failed++ < 5) std::fprintf(stderr, "dial failed: %s\n", f->reason.c_str());
  }
  if (std::holds_alternative<ev::ConnectionClosed>(e)) ++c.closed;
}

asio::awaitable<void> run(libp2p::Multiaddr target, size_t count, std::chrono::seconds hold) {
  auto ex = co_await asio::this_coro::executor;
  libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
  cfg.connection_timeout = 60s;
  cfg.idle_connection_timeout = hold + 3600s;  // this side never closes them
  cfg.ping_interval = 24h;
  cfg.ping_timeout = 24h;
  libp2p::Swarm swarm(std::move(cfg), ex);
  target = target.without_peer_id();  // with /p2p/ the swarm would dial that peer only once
  swarm.listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));

  Counts c;
  const auto t0 = std::chrono::steady_clock::now();
  size_t dialed = 0, reported = 0;
  while (c.established + c.failed < count) {
    while (dialed < count && dialed - c.established - c.failed < 256) {
      swarm.dial(target);
      ++dialed;
    }
    auto e = co_await swarm.next_event();
    if (!e) break;
    take(*e, c);
    if (c.established / 500 > reported) {
      reported = c.established / 500;
      std::printf("idle: %zu connections established, %zu failed, %.1f s\n", c.established, c.failed,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  std::printf("idle: %zu of %zu connections established (%zu failed) in %.1f s; holding them %lld s\n",
              c.established, count, c.failed,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              static_cast<long long>(hold.count()));
  std::fflush(stdout);

  const auto until = std::chrono::steady_clock::now() + hold;
  asio::steady_timer timer(ex);
  while (std::chrono::steady_clock::now() < until) {
    while (auto e = swarm.try_next_event()) take(*e, c);
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::printf("idle: %zu of them closed by the other side while held\n", c.closed);
  std::fflush(stdout);
  swarm.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: soak_idle_quic ADDR COUNT HOLD_SECONDS\n");
    return 2;
  }
  try {
    auto target = libp2p::Multiaddr::parse(argv[1]);
    const size_t count = std::strtoull(argv[2], nullptr, 10);
    const std::chrono::seconds hold(std::strtoll(argv[3], nullptr, 10));
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, run(std::move(target), count, hold), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_idle_quic: %s\n", e.what());
    return 1;
  }
  return 0;
}
