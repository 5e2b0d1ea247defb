// chunk_fetch: chunk fetches from a seed node to a downloading node, both in this process, over
// one loopback QUIC connection.
//
//   chunk_fetch [--chunks N] [--size BYTES] [--inflight K] [--rounds R] [--fork] [--phases] [--cold]
//
// A temporary data directory gets N cached chunks of BYTES (default 64 chunks of 1 MiB). The
// downloader dials the seed, then fetches every chunk with fetch_chunk, K at a time (default 1:
// one after another, as the download engine asks), R times over. Prints MiB/s of chunk bytes and
// the per-chunk latency (median, 90th percentile, maximum) of each round. With --fork the seed
// runs in a child process with a runtime of its own, as a `serve` seed does. With --cold the chunk
// files are flushed and dropped from the page cache before every round, so that the seed reads
// them from the device.
//
// --phases also times, one chunk after another and each on its own, the steps a fetch is made of:
// the seed's cache read and response encoding, the transfer of a response of the same length
// between two bare swarms (no codec on either side), the requester's decoding, the digest and
// the cache write. Their sum is what a fetch costs when nothing overlaps; a fetch below it
// overlaps them. The seed's read is timed as the node reads (into a pooled scratch buffer) and
// into a zero-filled one, and the response body in 256 KiB pieces as the swarm takes it, into
// scratch pieces and into zero-filled ones: what filling buffers that are overwritten anyway costs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <mimalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appdata/chunk_cache.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "libp2p/buffer_pool.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/chunk_protocol.hpp"
#include "p2p/node.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRelease = "bench-release";
constexpr size_t kBodyPiece = 256 * 1024;  // the piece the request-response layer asks a body for

struct Options {
  size_t chunks = 64;
  size_t size = 1 << 20;
  size_t inflight = 1;
  size_t rounds = 3;
  bool fork = false;
  bool phases = false;
  bool cold = false;
};

// Flushes the chunk files and drops them from the page cache (only these files' pages).
void drop_cached_chunks(const kv::app::ChunkCache& cache, size_t chunks) {
  for (size_t i = 0; i < chunks; ++i) {
    const int fd = ::open(cache.chunk_cache_path(kRelease, i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::vector<uint8_t> pattern(size_t n, size_t salt) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + salt) * 7 + ((i + salt) >> 12));
  return b;
}

// Compared without building the expected chunk: the benchmark should not add allocations of its own.
bool matches(const std::vector<uint8_t>& b, size_t n, size_t salt) {
  if (b.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<uint8_t>((i + salt) * 7 + ((i + salt) >> 12))) return false;
  return true;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

libp2p::Multiaddr loopback_addr(const kv::p2p::P2pNode& node) {
  auto addrs = kv::p2p::listen_addr_strings(node);
  if (addrs.empty()) throw std::runtime_error("seed reports no listen address");
  auto port = libp2p::Multiaddr::parse(addrs.front()).components().at(1).value_text();
  return libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/" + port + "/quic-v1");
}

double ms_of(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Fetches chunks next, next + stride, ... (one lane of K) and records each latency.
asio::awaitable<void> lane(const kv::p2p::P2pNode& node, libp2p::PeerId seed, const Options& o, size_t first,
                           std::vector<double>& latencies) {
  for (size_t i = first; i < o.chunks; i += o.inflight) {
    auto t0 = Clock::now();
    auto bytes = co_await kv::p2p::fetch_chunk(node, seed, kRelease, i);
    latencies[i] = ms_of(Clock::now() - t0);
    if (!matches(bytes, o.size, i)) throw std::runtime_error("chunk " + std::to_string(i) + " differs");
  }
}

// The seed of --fork: tells the parent its address and peer id on `out`, then serves until the
// parent closes `in`.
asio::awaitable<void> serve_child(kv::rt::Executors ex, kv::app::ChunkCache cache, int in, int out) {
  auto seed = co_await kv::p2p::start_p2p_node(ex, cache, libp2p::Ed25519Keypair::generate());
  std::string line = loopback_addr(seed).to_string() + " " + seed.peer_id().to_base58() + "\n";
  if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) co_return;
  close(out);
  fcntl(in, F_SETFL, O_NONBLOCK);
  for (;;) {
    char c;
    ssize_t n = read(in, &c, 1);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    co_await sleep_ms(20);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Hands out a copy of a prebuilt frame piece by piece, and takes one in without looking at it: the
// piecewise forms of the request-response layer with (almost) no work of their own.
struct CopyBody : libp2p::ResponseBody {
  explicit CopyBody(std::shared_ptr<const libp2p::Bytes> f) : frame(std::move(f)) {}
  size_t next(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), frame->size() - at);
    std::memcpy(out.data(), frame->data() + at, n);
    at += n;
    return n;
  }
  std::shared_ptr<const libp2p::Bytes> frame;
  size_t at = 0;
};
struct CountSink : libp2p::ResponseSink {
  void write(std::span<const uint8_t> bytes) override { got += bytes.size(); }
  size_t got = 0;
};

// A network thread of its own for the bare seed: one thread serving one context, as the runtime's
// network thread serves the node of a seed process.
struct NetworkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~NetworkThread() {
    guard.reset();
    for (int i = 0; i < 200 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    thread.join();
  }
};

// The response bytes of a fetch carried between two bare swarms: the transfer alone, with the
// whole-body forms or (piecewise) with a body and a sink. The fetcher runs on the runtime's
// network thread, the seed on one of its own.
asio::awaitable<std::vector<double>> time_transfer(kv::rt::Executors ex, size_t frame_size, size_t samples,
                                                   bool piecewise, bool sink) {
  NetworkThread seed_thread;
  auto make = [] {
    libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
    libp2p::RequestResponseProtocol p;
    p.id = std::string(kv::p2p::kChunkProtocolId);
    p.max_request_size = kv::p2p::kMaxRequestBytes;
    p.max_response_size = kv::p2p::kMaxResponseBytes;
    cfg.protocols.push_back(p);
    return cfg;
  };
  auto seed = std::make_shared<libp2p::Swarm>(make(), seed_thread.io.get_executor());
  libp2p::Swarm fetcher(make(), ex.network);
  seed->listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  for (int i = 0; i < 400 && seed->listen_addresses().empty(); ++i) co_await sleep_ms(5);
  if (seed->listen_addresses().empty()) throw std::runtime_error("bare seed reports no listen address");
  // The seed answers every request with `frame_size` bytes, copied into a pooled buffer as the
  // node's encoder writes into one.
  auto frame = std::make_shared<const libp2p::Bytes>(frame_size, uint8_t{'7'});
  auto answer = [seed, frame, piecewise]() -> asio::awaitable<void> {
    while (auto e = co_await seed->next_event()) {
      if (auto* r = std::get_if<libp2p::event::InboundRequest>(&*e)) {
        if (piecewise) {
          seed->send_response(std::move(r->channel), std::make_unique<CopyBody>(frame));
        } else {
          auto out = libp2p::take_buffer(frame->size());
          out.assign(frame->begin(), frame->end());
          seed->send_response(std::move(r->channel), std::move(out));
        }
      }
    }
  };
  asio::co_spawn(seed->executor(), std::move(answer), asio::detached);
  fetcher.dial(seed->listen_addresses().front().with_peer_id(seed->local_peer_id()));
  for (int i = 0; i < 400 && !fetcher.is_connected(seed->local_peer_id()); ++i) co_await sleep_ms(5);
  std::vector<double> out;
  const auto request = kv::p2p::encode_request_frame(kv::p2p::ChunkRequest{kRelease, 0});
  for (size_t i = 0; i < samples + 2; ++i) {
    auto t0 = Clock::now();
    auto id = sink ? fetcher.send_request(seed->local_peer_id(), kv::p2p::kChunkProtocolId, request,
                                          std::make_shared<CountSink>())
                   : fetcher.send_request(seed->local_peer_id(), kv::p2p::kChunkProtocolId, request);
    for (;;) {
      auto e = co_await fetcher.next_event();
      if (!e) throw std::runtime_error("bare fetcher shut down");
      if (auto* r = std::get_if<libp2p::event::Response>(&*e); r && r->id == id) {
        libp2p::recycle_buffer(std::move(r->response));
        break;
      }
      if (auto* f = std::get_if<libp2p::event::OutboundFailure>(&*e); f && f->id == id)
        throw std::runtime_error("bare transfer failed: " + f->reason);
    }
    if (i >= 2) out.push_back(ms_of(Clock::now() - t0));  // the first two warm the connection up
  }
  seed->shutdown();
  fetcher.shutdown();
  co_await sleep_ms(50);
  co_return out;
}

// Each step of a fetch timed on its own, one chunk after another (see the header comment).
asio::awaitable<void> time_phases(kv::rt::Executors ex, const kv::app::ChunkCache& cache, const Options& o,
                                  double fetch_median) {
  const size_t samples = std::min<size_t>(o.chunks, 32);
  std::vector<double> read, encode, decode, digest, write, read_zeroed, pieces, pieces_zeroed;
  size_t frame_size = 0;
  const kv::app::ChunkCache out_cache(cache.dir().parent_path() / "phases-out");
  out_cache.ensure_release_dir(kRelease);
  for (size_t i = 0; i < samples; ++i) {
    kv::p2p::ChunkResponse resp;
    // The node's read (into a pooled scratch buffer) and the same read into a buffer zero-filled
    // first, in turns first, after an untimed read that leaves both with the same caches.
    std::vector<uint8_t> zeroed;
    if (!cache.read_cached_chunk_into(kRelease, i, zeroed)) throw std::runtime_error("chunk not cached");
    libp2p::recycle_buffer(std::move(zeroed));
    double read_ms = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool scratch = (turn == 0) == (i % 2 == 0);
      auto t0 = Clock::now();
      const bool ok = scratch
                          ? cache.read_cached_chunk_into(kRelease, i, resp.data, libp2p::take_scratch_buffer)
                          : cache.read_cached_chunk_into(kRelease, i, zeroed, libp2p::take_buffer);
      if (!ok) throw std::runtime_error("chunk not cached");
      (scratch ? read_ms : read_zeroed.emplace_back()) = ms_of(Clock::now() - t0);
    }
    libp2p::recycle_buffer(std::move(zeroed));
    resp.ok = true;
    // The body as the swarm asks for it, piece by piece, each piece back in the pool at once.
    for (bool zero_fill : {true, false}) {
      auto p0 = Clock::now();
      kv::p2p::ResponseFrameWriter body(resp);
      for (;;) {
        auto piece = zero_fill ? libp2p::take_buffer(kBodyPiece) : libp2p::take_scratch_buffer(kBodyPiece);
        if (zero_fill) piece.resize(kBodyPiece);
        const size_t n = body.next(std::span<uint8_t>(piece.data(), piece.size()));
        piece.resize(n);
        libp2p::recycle_buffer(std::move(piece));
        if (n == 0) break;
      }
      (zero_fill ? pieces_zeroed : pieces).push_back(ms_of(Clock::now() - p0));
    }
    auto t1 = Clock::now();
    auto frame =
        kv::p2p::encode_response_frame(resp, libp2p::take_buffer(kv::p2p::response_frame_size(resp) + 64));
    auto t2 = Clock::now();
    libp2p::recycle_buffer(std::move(resp.data));
    frame_size = frame.size();
    auto back = kv::p2p::decode_response_frame(std::span<const uint8_t>(frame));
    auto t3 = Clock::now();
    libp2p::recycle_buffer(std::move(frame));
    auto hex = kv::sha256_hex(back.data);
    auto t4 = Clock::now();
    out_cache.write_chunk(kRelease, i, back.data);
    auto t5 = Clock::now();
    if (hex.size() != 64) throw std::runtime_error("digest");
    read.push_back(read_ms);
    encode.push_back(ms_of(t2 - t1));
    decode.push_back(ms_of(t3 - t2));
    digest.push_back(ms_of(t4 - t3));
    write.push_back(ms_of(t5 - t4));
  }
  auto transfer = co_await time_transfer(ex, frame_size, samples, false, false);
  auto piecewise = co_await time_transfer(ex, frame_size, samples, true, true);
  auto body_only = co_await time_transfer(ex, frame_size, samples, true, false);
  auto sink_only = co_await time_transfer(ex, frame_size, samples, false, true);
  double sum =
      median(read) + median(encode) + median(transfer) + median(decode) + median(digest) + median(write);
  std::printf("phases (median ms per chunk of %zu bytes, response %zu bytes, %zu samples):\n", o.size,
              frame_size, samples);
  std::printf("  seed read %.3f  encode %.3f  transfer %.3f  decode %.3f  digest %.3f  write %.3f\n",
              median(read), median(encode), median(transfer), median(decode), median(digest), median(write));
  std::printf("  sum %.3f  vs fetch median %.3f (without digest and write: %.3f)\n", sum, fetch_median,
              sum - median(digest) - median(write));
  std::printf("  transfer with a piecewise body and sink (no codec) %.3f; body only %.3f; sink only %.3f\n",
              median(piecewise), median(body_only), median(sink_only));
  std::printf(
      "  seed read into a zero-filled buffer %.3f; body in 256 KiB pieces %.3f, zero-filled pieces %.3f\n",
      median(read_zeroed), median(pieces), median(pieces_zeroed));
  std::fflush(stdout);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  std::string addr, peer;
};

asio::awaitable<void> run(kv::rt::Executors rt_ex, kv::app::ChunkCache cache, const Options& o,
                          const Child* child) {
  std::optional<kv::p2p::P2pNode> local_seed;
  if (!child) local_seed = co_await kv::p2p::start_p2p_node(rt_ex, cache, libp2p::Ed25519Keypair::generate());
  const libp2p::Multiaddr addr = child ? libp2p::Multiaddr::parse(child->addr) : loopback_addr(*local_seed);
  const libp2p::PeerId seed_id = child ? libp2p::PeerId::parse(child->peer) : local_seed->peer_id();
  // The downloader's own cache is empty: it only asks.
  auto downloader = co_await kv::p2p::start_p2p_node(rt_ex, kv::app::ChunkCache(cache.dir() / "none"),
                                                     libp2p::Ed25519Keypair::generate());
  co_await kv::p2p::dial_peer(downloader, addr, seed_id);
  for (int i = 0; i < 400; ++i) {
    auto peers = co_await kv::p2p::connected_peers(downloader);
    if (std::find(peers.begin(), peers.end(), seed_id) != peers.end()) break;
    co_await sleep_ms(5);
  }
  std::printf("chunk_fetch: %zu chunks of %zu bytes, %zu in flight, seed %s\n", o.chunks, o.size, o.inflight,
              child ? "in a child process" : "in this process");
  auto ex = co_await asio::this_coro::executor;
  double last_median = 0;
  for (size_t r = 0; r < o.rounds; ++r) {
    std::vector<double> lat(o.chunks, 0.0);
    if (o.cold) drop_cached_chunks(cache, o.chunks);
    auto t0 = Clock::now();
    if (o.inflight == 1) {
      co_await lane(downloader, seed_id, o, 0, lat);
    } else {
      // K lanes on the same executor; each ends with a failure or its last chunk.
      auto done = std::make_shared<size_t>(0);
      auto failure = std::make_shared<std::string>();
      asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
      for (size_t k = 0; k < o.inflight; ++k) {
        auto task = [&, k, done, failure]() -> asio::awaitable<void> {
          try {
            co_await lane(downloader, seed_id, o, k, lat);
          } catch (const std::exception& e) {
            *failure = e.what();
          }
          ++*done;
          wake.cancel();
        };
        asio::co_spawn(ex, std::move(task), asio::detached);
      }
      while (*done < o.inflight) {
        wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!failure->empty()) throw std::runtime_error(*failure);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto sorted = lat;
    std::sort(sorted.begin(), sorted.end());
    double mib = static_cast<double>(o.chunks * o.size) / (1 << 20);
    last_median = sorted[sorted.size() / 2];
    std::printf("round %zu: %.1f MiB/s  (%.3f s)  latency ms: median %.2f  p90 %.2f  max %.2f\n", r + 1,
                mib / secs, secs, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10], sorted.back());
    if (std::getenv("CHUNK_FETCH_ALL")) {
      for (double l : lat) std::printf(" %.1f", l);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (o.phases) co_await time_phases(rt_ex, cache, o, last_median);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator is set up as the program sets it (src/app/main.cpp): freed memory goes back to
  // the system after a second, not after 25 ms, so chunk-sized buffers are not faulted in anew for
  // every chunk.
  mi_option_set(mi_option_decommit_delay, 1000);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> size_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--chunks")
      o.chunks = value();
    else if (a == "--size")
      o.size = value();
    else if (a == "--inflight")
      o.inflight = std::max<size_t>(1, value());
    else if (a == "--rounds")
      o.rounds = std::max<size_t>(1, value());
    else if (a == "--fork")
      o.fork = true;
    else if (a == "--phases")
      o.phases = true;
    else if (a == "--cold")
      o.cold = true;
    else {
      std::fprintf(
          stderr,
          "usage: chunk_fetch [--chunks N] [--size BYTES] [--inflight K] [--rounds R] [--fork] [--phases] "
          "[--cold]\n");
      return 2;
    }
  }
  if (o.chunks == 0 || o.size == 0) return 2;
  std::string tmpl = (fs::temp_directory_path() / "kv-chunk-fetch-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const kv::app::ChunkCache cache(fs::path(tmpl) / "cache");
  for (size_t i = 0; i < o.chunks; ++i) {
    auto path = cache.chunk_cache_path(kRelease, i);
    fs::create_directories(path.parent_path());
    auto bytes = pattern(o.size, i);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  int rc = 0;
  Child child;
  if (o.fork) {
    // Forked before any runtime exists: the child builds its own.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    child.pid = fork();
    if (child.pid < 0) return 1;
    if (child.pid == 0) {
      close(down[1]);
      close(up[0]);
      kv::rt::Runtime rt;
      try {
        rt.block_on(
            [&]() -> asio::awaitable<void> { co_await serve_child(rt.executors(), cache, down[0], up[1]); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "chunk_fetch seed: %s\n", e.what());
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    child.to_child = down[1];
    std::string line;
    char c;
    while (read(up[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(up[0]);
    auto sp = line.find(' ');
    if (sp == std::string::npos) {
      std::fprintf(stderr, "chunk_fetch: the seed did not start\n");
      return 1;
    }
    child.addr = line.substr(0, sp);
    child.peer = line.substr(sp + 1);
  }
  {
    kv::rt::Runtime rt;
    try {
      rt.block_on([&]() -> asio::awaitable<void> {
        co_await run(rt.executors(), cache, o, o.fork ? &child : nullptr);
      });
    } catch (const kv::Error& e) {
      std::fprintf(stderr, "chunk_fetch: %s\n", e.one_line().c_str());
      rc = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "chunk_fetch: %s\n", e.what());
      rc = 1;
    }
  }
  if (o.fork) {
    close(child.to_child);
    waitpid(child.pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
