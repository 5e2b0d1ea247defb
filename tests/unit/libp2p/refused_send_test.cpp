// A CONNECTION_CLOSE that meets a full socket (EAGAIN) is kept and sent again, so the peer hears
// of the close at once instead of at its QUIC idle time-out (a minute). This binary runs with
// refuse_send_once.c preloaded (see CMakeLists.txt), which refuses one chosen send.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "swarm_fixture.hpp"

namespace {

using namespace test;
using libp2p::Swarm;
namespace ev = libp2p::event;

using RefuseFn = void (*)(int);
using CountFn = int (*)();

uint16_t port_of(const libp2p::Multiaddr& a) {
  const auto& c = a.components();
  return static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
}

struct CloseCase {
  const char* name;
  bool shutdown;  // else the closing side closes the connection once it is idle
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedSend : public ::testing::TestWithParam<CloseCase> {};

TEST_P(RefusedSend, TheCloseReachesThePeerPromptly) {
  auto refuse = reinterpret_cast<RefuseFn>(dlsym(RTLD_DEFAULT, "refuse_next_send_from_port"));
  auto refused = reinterpret_cast<CountFn>(dlsym(RTLD_DEFAULT, "refused_sends"));
  ASSERT_TRUE(refuse && refused) << "run with refuse_send_once preloaded";
  const CloseCase& c = GetParam();

  asio::io_context io;
  auto a = std::make_unique<Swarm>(test_config(), io.get_executor());
  auto closing_cfg = test_config();
  // No exchange runs: without a shutdown, the connection closes this long after it was set up.
  closing_cfg.idle_connection_timeout = c.shutdown ? 60s : 1500ms;
  auto b = std::make_unique<Swarm>(std::move(closing_cfg), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    auto up = co_await expect_event<ev::ConnectionEstablished>(*a);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    // Let the handshake's last packets, the first pings and the path probes settle, so that the
    // next datagram b sends is its CONNECTION_CLOSE.
    co_await sleep_for(500ms);
    int before = refused();
    refuse(port_of(up.address));
    if (c.shutdown) b->shutdown();
    // Far below the QUIC idle time-out, where a lost close would end the connection.
    auto closed = co_await expect_event<ev::ConnectionClosed>(*a, 5000ms);
    EXPECT_NE(closed.reason.find("closed by peer"), std::string::npos) << closed.reason;
    EXPECT_EQ(refused() - before, 1) << "the refusal was not used";
    EXPECT_TRUE(a->connected_peers().empty());
  });
  a.reset();
  b.reset();
  drain(io);
}

INSTANTIATE_TEST_SUITE_P(Closes, RefusedSend,
                         ::testing::Values(CloseCase{"Shutdown", true}, CloseCase{"IdleClose", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
