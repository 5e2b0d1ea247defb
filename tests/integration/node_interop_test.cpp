// Our chunk node against an independent libp2p peer (js-libp2p with @chainsafe/libp2p-quic running
// tests/interop/chunk_peer.mjs): the js peer asks our node for chunks, and our node fetches chunks
// from a js seed. Every text is compared byte for byte; these tests fail, never skip, when the js
// peer cannot run.
#include <openssl/sha.h>

#include <optional>
#include <variant>

#include "js_chunk_peer.hpp"
#include "node_fixture.hpp"

namespace {

using namespace test;
using kv::p2p::P2pNode;
using libp2p::Multiaddr;
using libp2p::PeerId;
using Bytes = std::vector<uint8_t>;
namespace json = boost::json;

// A command for the js peer (built without braced lists of literals inside coroutines).
struct Cmd {
  explicit Cmd(std::string_view name) { o["cmd"] = name; }
  Cmd& set(std::string_view key, json::value v) {
    o[key] = std::move(v);
    return *this;
  }
  Cmd& text(std::string_view key, std::string_view v) {
    o[key] = json::string(v);
    return *this;
  }
  Cmd& hex(std::string_view key, std::string_view bytes) {
    static const char* x = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) (s += x[c >> 4]) += x[c & 15];
    return text(key, s);
  }
  operator json::object() const { return o; }
  json::object o;
};

void require_ok(const json::object& reply, const std::string& what) {
  require(reply.at("ok").as_bool(), what + " failed on the js peer: " + json::serialize(reply));
}

// The bytes of a hex text from the js peer.
std::string unhex(json::string_view h) {
  require(h.size() % 2 == 0, "odd hex text");
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(digit(h[i]) * 16 + digit(h[i + 1]));
  return out;
}

std::string sha256_hex(std::string_view b) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), d);
  static const char* x = "0123456789abcdef";
  std::string s;
  for (auto c : d) (s += x[c >> 4]) += x[c & 15];
  return s;
}

// The delivery of `bytes` as the protocol writes it, spelled out here independently of the codec.
std::string delivery_text(const Bytes& bytes) {
  std::string s = "{\"ok\":true,\"data\":[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(bytes[i]);
  }
  return s + "],\"error\":\"\"}";
}

const std::string kRefusal = "{\"ok\":false,\"data\":[],\"error\":\"本机无此分片\"}";

using NodeInteropTest = NodeTest;

awaitable<P2pNode> start_node(kv::app::ChunkCache cache) {
  auto kp = libp2p::Ed25519Keypair::generate();
  co_return co_await kv::p2p::start_p2p_node(NodeTest::executors(), std::move(cache), kp);
}

TEST_F(NodeInteropTest, JsPeerAsksOurNodeForChunks) {
  Bytes small(700);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 13 + 5);
  const size_t big_size = 2'000'000;
  write_chunk(cache(), "rel", 0, small);
  write_chunk(cache(), "rel", 2, {});
  write_chunk(cache(), "rel", 5, pattern(big_size));

  run([&]() -> awaitable<void> {
    auto node = co_await start_node(cache());
    JsChunkPeer js(co_await asio::this_coro::executor);
    co_await js.start();
    const std::string target = loopback_addr(node).with_peer_id(node.peer_id()).to_string();

    // A request text and the exact answer, or nullopt when the node must not answer at all.
    struct Case {
      std::string request;
      std::optional<std::string> answer;
    };
    const std::vector<Case> cases = {
        {R"({"release_id":"rel","index":0})", delivery_text(small)},
        // Keys in another order and an unknown key with a nested value.
        {R"({"index":0,"extra":{"k":[1,{"z":null}]},"release_id":"rel"})", delivery_text(small)},
        {R"(["rel",0])", delivery_text(small)},
        {" {\"release_id\":\"rel\",\"index\":2}\n", R"({"ok":true,"data":[],"error":""})"},
        {R"({"release_id":"rel","index":1})", kRefusal},
        {R"({"release_id":"other","index":0})", kRefusal},
        {R"({"release_id":"rel"})", std::nullopt},
        {R"({"release_id":"rel","index":-1})", std::nullopt},
        {R"({"release_id":"rel","index":0}x)", std::nullopt},
    };
    for (bool fully : {true, false}) {
      for (const auto& c : cases) {
        json::object cmd =
            Cmd("request").text("addr", target).hex("body_hex", c.request).set("negotiateFully", fully);
        auto r = co_await js.command(std::move(cmd));
        const std::string what = c.request + (fully ? " (negotiated fully)" : " (negotiated lazily)");
        if (!c.answer) {
          // Dropped without an answer: the js side sees its stream reset, never a message.
          bool answered = r.at("ok").as_bool() && r.at("size").as_int64() > 0;
          EXPECT_FALSE(answered) << what << ": " << json::serialize(r);
          continue;
        }
        require_ok(r, what);
        EXPECT_EQ(unhex(r.at("body_hex").as_string()), *c.answer) << what;
      }

      // A chunk of about 7 MB of response text arrives whole.
      json::object big = Cmd("request")
                             .text("addr", target)
                             .hex("body_hex", R"({"release_id":"rel","index":5})")
                             .set("negotiateFully", fully)
                             .set("timeout", 30000);
      auto r = co_await js.command(std::move(big));
      require_ok(r, "big request");
      auto want = delivery_text(pattern(big_size));
      EXPECT_EQ(r.at("size").as_int64(), static_cast<int64_t>(want.size()));
      EXPECT_EQ(r.at("sha256").as_string(), sha256_hex(want));
    }

    auto peers = co_await kv::p2p::connected_peers(node);
    EXPECT_TRUE(contains(peers, PeerId::parse(js.peer)));
  });
}

TEST_F(NodeInteropTest, OurNodeFetchesFromJsSeed) {
  run([&]() -> awaitable<void> {
    JsChunkPeer js(co_await asio::this_coro::executor);
    co_await js.start();
    auto node = co_await start_node(cache());
    const auto js_id = PeerId::parse(js.peer);

    // What the seed answers for a release id (a text, or a delivery of N pattern bytes written by
    // JSON.stringify), and what fetch_chunk must give: the bytes, or the exact error text, or an
    // error starting with the given text.
    struct Expect {
      std::optional<Bytes> bytes;
      std::string error;
      bool error_prefix = false;
    };
    struct Case {
      std::string release;
      uint64_t index;
      std::variant<std::string, size_t> answer;
      Expect expect;
      std::string request_text;  // what the seed must have received
    };
    const std::string bad = "P2P 出向失败: ";
    std::vector<Case> cases;
    cases.push_back({"r1", 7, size_t{1000}, {pattern(1000), ""}, R"({"release_id":"r1","index":7})"});
    cases.push_back({"q\"\\版",
                     3,
                     std::string(R"({"ok":false,"data":[],"error":"js 没有这个分片"})"),
                     {std::nullopt, "peer 无此分片: js 没有这个分片"},
                     R"({"release_id":"q\"\\版","index":3})"});
    cases.push_back({"noerr",
                     18446744073709551615u,
                     std::string(R"({"ok":false,"data":[1,2]})"),
                     {std::nullopt, "peer 无此分片: "},
                     R"({"release_id":"noerr","index":18446744073709551615})"});
    cases.push_back(
        {"okerr", 0, std::string(R"({"ok":true,"data":[5,6],"error":"ignored"})"), {Bytes{5, 6}, ""}, ""});
    cases.push_back(
        {"spaced",
         0,
         std::string(" {\"error\":\"\",\"extra\":{\"a\":[1,{}]},\"data\":[ 7 , 8 ],\"ok\":true} \n"),
         {Bytes{7, 8}, ""},
         ""});
    cases.push_back({"array", 0, std::string("[true,[9]]"), {Bytes{9}, ""}, ""});
    cases.push_back({"cut", 0, std::string(R"({"ok":true,"data":[1,2)"), {std::nullopt, bad, true}, ""});
    cases.push_back(
        {"wide", 0, std::string(R"({"ok":true,"data":[256],"error":""})"), {std::nullopt, bad, true}, ""});
    cases.push_back(
        {"nullerr", 0, std::string(R"({"ok":false,"data":[],"error":null})"), {std::nullopt, bad, true}, ""});
    cases.push_back(
        {"trailing", 0, std::string(R"({"ok":true,"data":[1],"error":""}x)"), {std::nullopt, bad, true}, ""});
    cases.push_back({"empty", 0, std::string(), {std::nullopt, bad, true}, ""});
    cases.push_back({"big", 0, size_t{2'500'000}, {pattern(2'500'000), ""}, ""});
    // About 10.7 MB of text: cut at the 10 MiB cap, so it can never decode.
    cases.push_back({"over", 0, size_t{3'000'000}, {std::nullopt, bad + "EOF while parsing", true}, ""});

    for (const auto& c : cases) {
      auto cmd = Cmd("answer").text("release_id", c.release);
      if (auto* n = std::get_if<size_t>(&c.answer))
        cmd.set("pattern", static_cast<uint64_t>(*n));
      else
        cmd.hex("text_hex", std::get<std::string>(c.answer));
      json::object o = cmd;
      auto r = co_await js.command(std::move(o));
      require_ok(r, "answer for " + c.release);
    }

    auto js_addr = Multiaddr::parse(js.addr).without_peer_id();
    co_await kv::p2p::dial_peer(node, js_addr, js_id);

    for (const auto& c : cases) {
      std::optional<Bytes> got;
      std::string err;
      try {
        got = co_await kv::p2p::fetch_chunk(node, js_id, c.release, c.index);
      } catch (const kv::Error& e) {
        err = e.message();
      }
      if (c.expect.bytes) {
        EXPECT_EQ(err, "") << c.release;
        EXPECT_TRUE(got && *got == *c.expect.bytes)
            << c.release << ": " << (got ? got->size() : 0) << " bytes";
      } else if (c.expect.error_prefix) {
        // An answer our codec refuses: the stack reports the decoding failure with its position.
        EXPECT_TRUE(starts_with(err, c.expect.error) && err.find(" at line 1 column ") != std::string::npos)
            << c.release << ": " << err;
      } else {
        EXPECT_EQ(err, c.expect.error) << c.release;
      }
    }

    // A release the seed was told nothing about gets its default refusal.
    auto unknown = kv::p2p::fetch_chunk(node, js_id, "unknown", 1);
    auto err = co_await error_of(std::move(unknown));
    EXPECT_EQ(err, "peer 无此分片: js seed: no answer set");

    // The seed received our requests as the compact text, in order.
    json::object received = Cmd("received");
    auto r = co_await js.command(std::move(received));
    require_ok(r, "received");
    const auto& got = r.at("requests").as_array();
    require(got.size() == cases.size() + 1, "the seed received " + std::to_string(got.size()) + " requests");
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].request_text.empty()) continue;
      EXPECT_EQ(unhex(got[i].as_string()), cases[i].request_text);
    }
  });
}

}  // namespace
