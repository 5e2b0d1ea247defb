// Our swarm against an independent libp2p implementation (js-libp2p with @chainsafe/libp2p-quic).
// These tests fail, never skip, when the js peer cannot run.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <mutex>

#include "js_peer.hpp"
#include "unit/libp2p/swarm_fixture.hpp"

namespace {

using namespace test;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::Swarm;
namespace ev = libp2p::event;
namespace json = boost::json;

constexpr size_t kBig = 10 * 1024 * 1024;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return b;
}

std::string sha256_hex(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  static const char* x = "0123456789abcdef";
  std::string s;
  for (auto c : d) (s += x[c >> 4]) += x[c & 15];
  return s;
}

// A command for the js peer (built without braced lists of literals, which GCC mishandles inside
// coroutines).
struct Cmd {
  explicit Cmd(std::string_view name) { o["cmd"] = name; }
  Cmd& set(std::string_view key, json::value v) {
    o[key] = std::move(v);
    return *this;
  }
  Cmd& set(std::string_view key, const std::string& v) {
    o[key] = json::string(v);
    return *this;
  }
  Cmd& set(std::string_view key, const char* v) { return set(key, std::string(v)); }
  operator json::object() const { return o; }
  json::object o;
};

// Fails the test body (coroutines cannot use ASSERT_*) when the js peer reported a failure.
void require(const json::object& reply, const char* what) {
  if (!reply.at("ok").as_bool())
    throw std::runtime_error(std::string(what) + " failed on the js peer: " + json::serialize(reply));
}

// Collects the swarm's log lines so a test can look for ping results.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  bool contains(const std::string& needle) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

libp2p::SwarmConfig interop_config(LogCapture& logs) {
  auto cfg = test_config();
  cfg.ping_interval = 300ms;
  // Outbound only, so that requests for it reach the js peer, which does not serve it.
  cfg.protocols.push_back({"/not/served/1.0", 100, 100, false, true});
  cfg.log = [&logs](libp2p::LogLevel, std::string_view m) {
    std::lock_guard lock(logs.mu);
    logs.lines.emplace_back(m);
  };
  return cfg;
}

TEST(Interop, OurDialerAgainstJsListener) {
  asio::io_context io;
  LogCapture logs;
  auto ours = std::make_unique<Swarm>(interop_config(logs), io.get_executor());
  auto other = std::make_unique<Swarm>(test_config(), io.get_executor());
  JsPeer js(io.get_executor());
  run_test(io, [&]() -> asio::awaitable<void> {
    co_await js.start();
    auto js_id = PeerId::parse(js.peer);
    ours->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));

    // A wrong peer id in the address is refused by our handshake.
    auto js_addr = Multiaddr::parse(js.addr);
    ours->dial(js_addr.without_peer_id().with_peer_id(other->local_peer_id()));
    auto df = co_await expect_event<ev::DialFailure>(*ours, 10000ms);
    EXPECT_NE(df.reason.find("peer id mismatch"), std::string::npos) << df.reason;

    ours->dial(js_addr);
    auto est = co_await expect_event<ev::ConnectionEstablished>(*ours, 10000ms);
    EXPECT_EQ(est.peer, js_id);

    auto id = ours->send_request(js_id, kTestProtocol, text("hello"));
    auto r = co_await expect_event<ev::Response>(*ours, 10000ms);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.response, text("js:hello"));

    // An empty request gets the bare prefix back.
    ours->send_request(js_id, kTestProtocol, {});
    r = co_await expect_event<ev::Response>(*ours, 10000ms);
    EXPECT_EQ(r.response, text("js:"));

    ours->send_request(js_id, "/not/served/1.0", text("x"));
    auto f = co_await expect_event<ev::OutboundFailure>(*ours, 10000ms);
    EXPECT_EQ(f.reason, "protocol not supported");

    ours->send_request(js_id, kTestProtocol, text("big:" + std::to_string(kBig)));
    r = co_await expect_event<ev::Response>(*ours, 20000ms);
    EXPECT_EQ(r.response.size(), kBig);
    EXPECT_TRUE(r.response == pattern(kBig));

    // Our pings are answered.
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
         !logs.contains("ping " + js.peer + ": ") && std::chrono::steady_clock::now() < end;)
      co_await sleep_for(100ms);
    EXPECT_TRUE(logs.contains("ping " + js.peer + ": "));
    EXPECT_FALSE(logs.contains("ping " + js.peer + " failed"));

    // Still connected after a pause, with the js peer seeing us too.
    co_await sleep_for(1000ms);
    EXPECT_TRUE(ours->is_connected(js_id));
    auto conns = co_await js.command(Cmd("connections").set("timeout", 5000));
    EXPECT_EQ(conns.at("peers").as_array().size(), 1u);
  });
  ours.reset();
  other.reset();
  drain(io);
}

TEST(Interop, JsDialerAgainstOurListener) {
  asio::io_context io;
  LogCapture logs;
  auto ours = std::make_unique<Swarm>(interop_config(logs), io.get_executor());
  auto other = std::make_unique<Swarm>(test_config(), io.get_executor());
  JsPeer js(io.get_executor());
  std::atomic<int> served{0};
  run_test(io, [&]() -> asio::awaitable<void> {
    co_await js.start();
    auto addr = co_await listen_local(*ours);

    // Answers "cpp:" plus the request, or the big pattern.
    auto server = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto e = co_await ours->next_event();
        if (!e) co_return;
        if (auto* req = std::get_if<ev::InboundRequest>(&*e)) {
          std::string s(req->request.begin(), req->request.end());
          Bytes resp = s.rfind("big:", 0) == 0 ? pattern(std::stoul(s.substr(4))) : text("cpp:" + s);
          ours->send_response(std::move(req->channel), std::move(resp));
          ++served;
        }
      }
    };
    asio::co_spawn(io, server(), asio::detached);

    // Our address under another peer id: this js transport does not compare the /p2p/ part with
    // the certificate (it does not refuse), but the identity it ends up with is the one our
    // certificate proves, never the claimed one.
    auto wrong = addr.without_peer_id().with_peer_id(other->local_peer_id());
    auto bad = co_await js.command(Cmd("dial").set("addr", wrong.to_string()));
    if (bad.at("ok").as_bool()) {
      EXPECT_EQ(bad.at("peer").as_string(), ours->local_peer_id().to_base58());
    }

    auto dial = co_await js.command(Cmd("dial").set("addr", addr.to_string()));
    require(dial, "dial");
    EXPECT_EQ(dial.at("peer").as_string(), ours->local_peer_id().to_base58());

    for (bool fully : {true, false}) {
      auto r = co_await js.command(Cmd("request")
                                       .set("addr", addr.to_string())
                                       .set("data", fully ? "full" : "lazy")
                                       .set("negotiateFully", fully));
      require(r, "request");
      EXPECT_EQ(r.at("text").as_string(), fully ? "cpp:full" : "cpp:lazy");
    }

    auto unknown =
        co_await js.command(Cmd("request").set("addr", addr.to_string()).set("protocol", "/not/served/1.0"));
    EXPECT_FALSE(unknown.at("ok").as_bool());
    // The refusal leaves the connection serving.
    auto again = co_await js.command(Cmd("request").set("addr", addr.to_string()).set("data", "after"));
    EXPECT_EQ(again.at("text").as_string(), "cpp:after");

    auto big = co_await js.command(Cmd("request")
                                       .set("addr", addr.to_string())
                                       .set("data", "big:" + std::to_string(kBig))
                                       .set("timeout", 30000));
    require(big, "big request");
    EXPECT_EQ(big.at("size").as_int64(), static_cast<int64_t>(kBig));
    EXPECT_EQ(big.at("sha256").as_string(), sha256_hex(pattern(kBig)));

    auto p = co_await js.command(Cmd("ping").set("addr", addr.to_string()));
    EXPECT_TRUE(p.at("ok").as_bool()) << json::serialize(p);
    // And ours pings the js peer on this inbound connection.
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
         !logs.contains("ping " + js.peer + ": ") && std::chrono::steady_clock::now() < end;)
      co_await sleep_for(100ms);
    EXPECT_TRUE(logs.contains("ping " + js.peer + ": "));
    EXPECT_EQ(served.load(), 4);
    EXPECT_TRUE(ours->is_connected(PeerId::parse(js.peer)));
  });
  ours.reset();
  other.reset();
  drain(io);
}

}  // namespace
