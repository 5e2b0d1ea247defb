// Request-response bodies handed over piecewise (ResponseSink, ResponseBody) against the whole-body
// forms, and the dialer's settled negotiation on later streams of a connection.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <thread>

#include "libp2p/multistream.hpp"
#include "pipe.hpp"
#include "request_response.hpp"
#include "swarm_fixture.hpp"
#include "test_scale.hpp"

namespace {

using namespace test;
using libp2p::Bytes;
using libp2p::Swarm;
namespace ev = libp2p::event;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return b;
}

// Collects what the swarm writes to it, and the largest single write.
struct CollectSink : libp2p::ResponseSink {
  void write(std::span<const uint8_t> bytes) override {
    got.insert(got.end(), bytes.begin(), bytes.end());
    ++writes;
  }
  Bytes got;
  size_t writes = 0;
};

// Hands out `bytes` in pieces of at most `step` (however much room it is given); counts its calls.
struct StepBody : libp2p::ResponseBody {
  StepBody(Bytes b, size_t s, std::shared_ptr<std::atomic<size_t>> c = nullptr)
      : bytes(std::move(b)), step(s), calls(std::move(c)) {}
  size_t next(std::span<uint8_t> out) override {
    if (calls) ++*calls;
    size_t n = std::min({out.size(), step, bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }
  Bytes bytes;
  size_t step;
  size_t at = 0;
  std::shared_ptr<std::atomic<size_t>> calls;
};

constexpr size_t kCap = 300 * 1024;

// Every mix of whole and piecewise forms carries the same bytes, cut at the cap the same way.
TEST(RequestResponse, PiecewiseBodiesArriveAsWholeOnesDo) {
  struct Case {
    const char* name;
    size_t size;
    size_t step;  // the body's piece size; 0: a whole response
    bool sink;
  };
  const Case cases[] = {
      {"empty body into a sink", 0, 1000, true},
      {"small pieces into a sink", 200'001, 1000, true},
      {"whole response into a sink", 200'001, 0, true},
      {"pieces read whole", 200'001, 70'000, false},
      {"exactly the cap into a sink", kCap, 65'536, true},
      {"one over the cap into a sink, cut", kCap + 1, 65'536, true},
      {"far over the cap read whole, cut", 3 * kCap, 65'536, false},
  };
  asio::io_context io;
  auto proto = std::vector<libp2p::RequestResponseProtocol>{{kTestProtocol, 1 << 20, kCap, true, true}};
  auto a = std::make_unique<Swarm>(test_config(proto), io.get_executor());
  auto b = std::make_unique<Swarm>(test_config(proto), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes body = pattern(c.size);
      auto sink = std::make_shared<CollectSink>();
      auto id = c.sink ? b->send_request(a->local_peer_id(), kTestProtocol, Bytes{'q'}, sink)
                       : b->send_request(a->local_peer_id(), kTestProtocol, Bytes{'q'});
      auto req = co_await expect_event<ev::InboundRequest>(*a);
      EXPECT_EQ(req.request, Bytes{'q'});
      if (c.step)
        EXPECT_TRUE(a->send_response(std::move(req.channel), std::make_unique<StepBody>(body, c.step)));
      else
        EXPECT_TRUE(a->send_response(std::move(req.channel), body));
      auto resp = co_await expect_event<ev::Response>(*b, 20000ms);
      EXPECT_EQ(resp.id, id);
      const Bytes want(body.begin(), body.begin() + static_cast<ptrdiff_t>(std::min(c.size, kCap)));
      if (c.sink) {
        EXPECT_EQ(resp.sink, sink);
        EXPECT_TRUE(resp.response.empty());
        EXPECT_TRUE(sink->got == want) << sink->got.size() << " bytes";
      } else {
        EXPECT_EQ(resp.sink, nullptr);
        EXPECT_TRUE(resp.response == want) << resp.response.size() << " bytes";
      }
      // Within the cap the responder's exchange completes; a cut one is stopped by the requester.
      if (c.size <= kCap) co_await expect_event<ev::ResponseSent>(*a);
    }
  });
  a.reset();
  b.reset();
  drain(io);
}

// Connects `dialer` to `listener` over loopback.
asio::awaitable<void> connect(Swarm& dialer, Swarm& listener) {
  auto addr = co_await listen_local(listener);
  dialer.dial(addr);
  co_await expect_event<ev::ConnectionEstablished>(dialer, kvtest::scaled(5000ms));
}

// Time-outs, omitted answers and a responder gone mid-body end a piecewise exchange in the same
// events as a whole one; a sink never sees a Response for a failed exchange.
TEST(RequestResponse, PiecewiseExchangesFailAsWholeOnesDo) {
  asio::io_context io;
  auto swarm = [&](std::chrono::milliseconds request_timeout) {
    auto cfg = test_config();
    cfg.request_timeout = request_timeout;
    return std::make_unique<Swarm>(std::move(cfg), io.get_executor());
  };
  // The time-out section's pair runs out of time soon. Its length is not what is tested, only that
  // both sides report running out; it is scaled so the request reaches the responder well within
  // it on a slow machine. The other sections' pair never runs out of time while they wait on their
  // own failures, however slow the machine: a time-out there would be a different failure than the
  // one they test.
  auto a = swarm(kvtest::scaled(1000ms));
  auto b = swarm(kvtest::scaled(1000ms));
  auto patient_a = swarm(10min);
  auto patient_b = swarm(10min);
  const auto limit = kvtest::scaled(5000ms);
  run_test(io, [&]() -> asio::awaitable<void> {
    co_await connect(*b, *a);
    co_await connect(*patient_b, *patient_a);

    // No answer: both sides time out.
    auto sink = std::make_shared<CollectSink>();
    auto id = b->send_request(a->local_peer_id(), kTestProtocol, Bytes{'1'}, sink);
    auto held = co_await expect_event<ev::InboundRequest>(*a, limit);
    auto f = co_await expect_event<ev::OutboundFailure>(*b, limit);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.reason, libp2p::kRequestTimedOut);
    auto inf = co_await expect_event<ev::InboundFailure>(*a, limit);
    EXPECT_EQ(inf.reason, libp2p::kRequestTimedOut);
    EXPECT_TRUE(sink->got.empty());
    // A body given after the exchange ended is refused.
    EXPECT_FALSE(a->send_response(std::move(held.channel), std::make_unique<StepBody>(pattern(10), 10)));

    // The channel dropped unanswered: the responder reports it, the requester fails.
    id = patient_b->send_request(patient_a->local_peer_id(), kTestProtocol, Bytes{'2'}, sink);
    { auto dropped = co_await expect_event<ev::InboundRequest>(*patient_a, limit); }
    inf = co_await expect_event<ev::InboundFailure>(*patient_a, limit);
    EXPECT_EQ(inf.reason, "response omitted");
    f = co_await expect_event<ev::OutboundFailure>(*patient_b, limit);
    EXPECT_EQ(f.id, id);

    // The responder goes away while its body is being sent: the requester fails, no Response.
    auto big = std::make_shared<CollectSink>();
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    id = patient_b->send_request(patient_a->local_peer_id(), kTestProtocol, Bytes{'3'}, big);
    auto req = co_await expect_event<ev::InboundRequest>(*patient_a, limit);
    EXPECT_TRUE(patient_a->send_response(std::move(req.channel),
                                         std::make_unique<StepBody>(pattern(10 << 20), 4096, calls)));
    const auto body_deadline = std::chrono::steady_clock::now() + limit;
    while (*calls < 3 && std::chrono::steady_clock::now() < body_deadline) co_await sleep_for(1ms);
    EXPECT_GE(calls->load(), 3u);
    patient_a->shutdown();
    for (bool failed = false; !failed;) {
      auto e = co_await patient_b->next_event();
      if (!e) throw std::runtime_error("the requester's events ended before its failure");
      if (std::holds_alternative<ev::Response>(*e))
        throw std::runtime_error("a Response for a failed exchange");
      if (auto* o = std::get_if<ev::OutboundFailure>(&*e)) {
        EXPECT_EQ(o->id, id);
        EXPECT_NE(o->reason, libp2p::kRequestTimedOut);
        failed = true;
      }
    }
    EXPECT_LT(big->got.size(), size_t(10 << 20));
  });
  a.reset();
  b.reset();
  patient_a.reset();
  patient_b.reset();
  drain(io);
}

// A responder that never answers resets the stream when its own time-out (as long as ours)
// runs out, moments after ours. A requester whose thread was busy through both finds the reset
// and its own expired timer at once: whichever it handles first, the exchange ran out of time.
TEST(RequestResponse, AResetArrivingAfterTheDeadlineIsATimeOut) {
  asio::io_context io_a;
  auto work_a = asio::make_work_guard(io_a);
  std::thread thread_a([&] { io_a.run(); });
  asio::io_context io;
  auto cfg_a = test_config();
  cfg_a.request_timeout = 1000ms;
  auto cfg_b = test_config();
  cfg_b.request_timeout = 1000ms;
  auto a = std::make_unique<Swarm>(std::move(cfg_a), io_a.get_executor());
  auto b = std::make_unique<Swarm>(std::move(cfg_b), io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await listen_local(*a);
    b->dial(addr);
    co_await expect_event<ev::ConnectionEstablished>(*b);
    for (int round = 0; round < 3; ++round) {
      auto id = b->send_request(a->local_peer_id(), kTestProtocol, Bytes{'1'});
      auto held = co_await expect_event<ev::InboundRequest>(*a);
      // The requester's only thread is held past both time-outs; the responder's reset arrives.
      std::this_thread::sleep_for(1600ms);
      auto f = co_await expect_event<ev::OutboundFailure>(*b, 5000ms);
      EXPECT_EQ(f.id, id);
      EXPECT_EQ(f.reason, libp2p::kRequestTimedOut) << "round " << round;
      auto inf = co_await expect_event<ev::InboundFailure>(*a, 5000ms);
      EXPECT_EQ(inf.reason, libp2p::kRequestTimedOut);
    }
  });
  a.reset();
  b.reset();
  drain(io);
  work_a.reset();
  thread_a.join();
}

// A settled negotiation writes exactly the bytes of the full one followed by the request, in one
// write, and still checks the listener's answer.
TEST(RequestResponse, SettledNegotiationSendsTheFullNegotiationsBytesInOneWrite) {
  asio::io_context io;
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported ? "accepted" : "refused");
    auto [dialer, listener] = make_pipe(io.get_executor());
    std::string dial_error, listened;
    Bytes rest;
    auto dial = [&, d = dialer.get()]() -> asio::awaitable<void> {
      try {
        // Named first: GCC 12 mishandles braced temporaries inside a co_await expression.
        Bytes request{'{', '}'};
        const std::string proto = kTestProtocol;
        co_await libp2p::detail::dial_settled(*d, proto, std::move(request));
      } catch (const std::exception& e) {
        dial_error = e.what();
      }
    };
    auto listen = [&, l = listener.get()]() -> asio::awaitable<void> {
      std::function<bool(std::string_view)> ok = [&](std::string_view p) {
        return supported && p == kTestProtocol;
      };
      try {
        listened = co_await libp2p::multistream_listen(*l, ok);
        rest = co_await libp2p::read_to_end(*l, 1000);
      } catch (const std::exception&) {
        l->close_write();
      }
    };
    asio::co_spawn(io, dial, asio::detached);
    asio::co_spawn(io, listen, asio::detached);
    io.restart();
    io.run_for(2s);
    Bytes want;
    libp2p::append_multistream_message(want, libp2p::kMultistreamHeader);
    libp2p::append_multistream_message(want, kTestProtocol);
    EXPECT_EQ(dialer->write_sizes, std::vector<size_t>{want.size() + 2});
    if (supported) {
      EXPECT_EQ(dial_error, "");
      EXPECT_EQ(listened, kTestProtocol);
      EXPECT_EQ(rest, (Bytes{'{', '}'}));
    } else {
      EXPECT_EQ(dial_error, "protocol not supported");
    }
  }
}

}  // namespace
