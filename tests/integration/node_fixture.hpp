// Chunk nodes in one test process: the runtime they need, a chunk cache in a fresh directory per
// test, and helpers for the coroutine bodies.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "libp2p/multiaddr.hpp"
#include "p2p/node.hpp"
#include "test_scale.hpp"

namespace test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-node-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Drives one test body on the calling thread; the nodes it starts run on the runtime's workers.
  void run(std::function<awaitable<void>()> body) { runtime().block_on(std::move(body)); }

  // The test's chunk cache, in its own directory.
  kv::app::ChunkCache cache() const { return kv::app::ChunkCache(dir_ / "cache"); }

 public:
  // The process's one runtime, as the program has it: built once and kept to the end of the
  // process, so that every test's nodes run on the same workers.
  static kv::rt::Runtime& runtime() {
    static kv::rt::Runtime* rt = new kv::rt::Runtime();
    return *rt;
  }
  // The executors of the process's one runtime.
  static kv::rt::Executors executors() { return runtime().executors(); }

 protected:
  fs::path dir_;
};

// Writes a chunk file where the cache's lookup finds it.
inline void write_chunk(const kv::app::ChunkCache& cache, std::string_view release_id, uint64_t index,
                        const std::vector<uint8_t>& bytes) {
  auto path = cache.chunk_cache_path(release_id, index);
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// Byte i of a generated chunk (the js peer computes the same pattern).
inline std::vector<uint8_t> pattern(size_t n, size_t salt = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + salt) * 7 + ((i + salt) >> 12));
  return b;
}

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Checks `cond` every `every` until it holds or `limit` (for a quiet machine: scaled) has passed;
// whether it held.
inline awaitable<bool> poll_until(std::function<bool()> cond, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds every = 50ms) {
  const auto end = std::chrono::steady_clock::now() + kvtest::scaled(limit);
  for (;;) {
    if (cond()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(every);
  }
}

// The node's listen address on 127.0.0.1 (all its addresses share one port).
inline libp2p::Multiaddr loopback_addr(const kv::p2p::P2pNode& node) {
  auto addrs = kv::p2p::listen_addr_strings(node);
  if (addrs.empty()) throw std::runtime_error("node reports no listen address");
  auto first = libp2p::Multiaddr::parse(addrs.front());
  auto port = first.components().at(1).value_text();
  return libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/" + port + "/quic-v1");
}

// The display text of the error the operation throws, or "<no error>".
template <class T>
awaitable<std::string> error_of(awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (const kv::Error& e) {
    co_return e.message();
  } catch (const std::exception& e) {
    co_return std::string("<not a kv::Error: ") + e.what() + ">";
  }
  co_return "<no error>";
}

// Coroutine bodies cannot use ASSERT_*: this ends the body with a failure instead.
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline bool starts_with(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

inline bool contains(const std::vector<libp2p::PeerId>& peers, const libp2p::PeerId& p) {
  return std::find(peers.begin(), peers.end(), p) != peers.end();
}

}  // namespace test
