// Two or more swarms on one io_context over loopback, and helpers to wait for their events.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libp2p/swarm.hpp"
#include "test_scale.hpp"

namespace test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

inline constexpr const char* kTestProtocol = "/test/echo/1.0";

inline libp2p::SwarmConfig test_config(std::vector<libp2p::RequestResponseProtocol> protocols = {
                                           {kTestProtocol, 1 << 20, 10 << 20, true, true}}) {
  libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
  cfg.protocols = std::move(protocols);
  if (std::getenv("LIBP2P_TEST_LOG")) {
    cfg.log = [](libp2p::LogLevel, std::string_view m) {
      std::fprintf(stderr, "libp2p: %.*s\n", int(m.size()), m.data());
    };
  }
  return cfg;
}

// Waits for the next event of kind T from `s`, skipping other kinds; fails after `limit` (for a
// quiet machine: scaled by the tests' time scale).
template <class T>
asio::awaitable<T> expect_event(libp2p::Swarm& s, std::chrono::milliseconds limit = 5000ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(kvtest::scaled(limit));
  for (;;) {
    while (auto e = s.try_next_event()) {
      if (auto* t = std::get_if<T>(&*e)) co_return std::move(*t);
    }
    auto r = co_await (s.wait_event() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw std::runtime_error("timed out waiting for an event");
  }
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Listens on 127.0.0.1 and returns the dialable address of `s` (with /p2p/).
inline asio::awaitable<libp2p::Multiaddr> listen_local(libp2p::Swarm& s) {
  s.listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  auto ev = co_await expect_event<libp2p::event::NewListenAddr>(s);
  co_return ev.address.with_peer_id(s.local_peer_id());
}

// Runs `body` on `io` to completion and rethrows its failure; bounded by `limit` (scaled).
template <class F>
void run_test(asio::io_context& io, F body, std::chrono::seconds limit = 60s) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + kvtest::scaled(limit);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(100ms);
  ASSERT_TRUE(done) << "test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

// Lets the swarms' tasks finish after they were shut down; they must end on their own.
inline void drain(asio::io_context& io) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + kvtest::scaled(5s);
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_for(100ms);
  EXPECT_TRUE(io.stopped()) << "swarm tasks still running after shutdown";
}

}  // namespace test
