// Two chunk nodes of ours on loopback (and a bare swarm for a peer that never answers): serving from
// the cache, refusals, the cap of a response, cache entries that are no chunk files, chunk sources
// that are slow or fail, dials, dropped nodes and the stack's request time-out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "libp2p/swarm.hpp"
#include "node_fixture.hpp"
#include "p2p/chunk_protocol.hpp"
#include "unit/libp2p/udp_relay.hpp"

namespace {

using namespace test;
using kv::p2p::P2pNode;
using libp2p::Multiaddr;
using libp2p::PeerId;
using Bytes = std::vector<uint8_t>;

awaitable<P2pNode> start_node(kv::app::ChunkCache cache) {
  auto kp = libp2p::Ed25519Keypair::generate();
  co_return co_await kv::p2p::start_p2p_node(NodeTest::executors(), std::move(cache), kp);
}

// Waits (5 s, scaled) until `node` sees `peer` connected, or no longer connected.
awaitable<bool> wait_connected(const P2pNode& node, const PeerId& peer, bool want) {
  const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
  for (;;) {
    auto peers = co_await kv::p2p::connected_peers(node);
    if (contains(peers, peer) == want) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(50ms);
  }
}

TEST_F(NodeTest, ListenAddressesShareOnePortAndEndInQuicV1) {
  run([&]() -> awaitable<void> {
    auto node = co_await start_node(cache());
    auto addrs = kv::p2p::listen_addr_strings(node);
    EXPECT_FALSE(addrs.empty());
    std::optional<std::string> port;
    bool loopback = false;
    for (const auto& text : addrs) {
      EXPECT_TRUE(starts_with(text, "/ip4/")) << text;
      EXPECT_TRUE(text.ends_with("/quic-v1")) << text;
      auto a = Multiaddr::parse(text);
      require(a.components().size() == 3, "not ip4/udp/quic-v1: " + text);  // no /p2p/ part
      EXPECT_EQ(a.to_string(), text);
      auto p = a.components()[1].value_text();
      EXPECT_NE(p, "0") << text;
      if (!port) port = p;
      EXPECT_EQ(p, *port) << text;
      if (a.components()[0].value_text() == "127.0.0.1") loopback = true;
      EXPECT_EQ(std::count(addrs.begin(), addrs.end(), text), 1) << "listed twice: " << text;
    }
    EXPECT_TRUE(loopback);

    // The loop re-reports the addresses known at start; once it has run, the list is unchanged.
    (void)co_await kv::p2p::connected_peers(node);
    co_await sleep_for(300ms);
    auto later = kv::p2p::listen_addr_strings(node);
    EXPECT_EQ(later, addrs);
    // A second node picks its own port.
    auto other = co_await start_node(cache());
    EXPECT_NE(loopback_addr(other), loopback_addr(node));
  });
}

TEST_F(NodeTest, ServesCacheFilesUnchangedAndRefusesMissingOnes) {
  // Raw cache files: the node serves them as they are, without any digest check (there is no
  // manifest here at all), whatever the release id looks like on disk.
  const std::string odd_release = "rel \"q\"\\版本/../x";
  const uint64_t max_index = UINT64_MAX;
  Bytes small = {0, 10, 255, 1, 100, 99, 0, 0, 34, 92};
  Bytes random(150'000);
  uint32_t x = 12345;
  for (auto& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  write_chunk(cache(), "rel-1", 0, small);
  write_chunk(cache(), "rel-1", 1, {});  // an empty file is an empty chunk, not a missing one
  write_chunk(cache(), "rel-1", 2, random);
  write_chunk(cache(), odd_release, max_index, small);
  // Where ".." would lead if release ids were used as paths unsanitised.
  {
    std::ofstream outside(dir_ / "000000.part", std::ios::binary);
    outside << "secret";
  }

  run([&]() -> awaitable<void> {
    auto seed = co_await start_node(cache());
    auto leech = co_await start_node(cache());
    auto seed_addr = loopback_addr(seed);
    co_await kv::p2p::dial_peer(leech, seed_addr, seed.peer_id());

    struct Case {
      std::string release;
      uint64_t index;
      Bytes want;
    };
    std::vector<Case> cases = {
        {"rel-1", 0, small}, {"rel-1", 1, {}}, {"rel-1", 2, random}, {odd_release, max_index, small}};
    for (auto& c : cases) {
      auto got = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), c.release, c.index);
      EXPECT_TRUE(got == c.want) << c.release << " " << c.index << ": " << got.size() << " bytes";
    }

    // Missing: another index, another release, and a release id that must not reach outside the
    // cache.
    std::vector<std::pair<std::string, uint64_t>> missing = {
        {"rel-1", 3}, {"rel-2", 0}, {"rel-1", 1000000}, {"..", 0}};
    for (auto& [release, index] : missing) {
      auto op = kv::p2p::fetch_chunk(leech, seed.peer_id(), release, index);
      auto err = co_await error_of(std::move(op));
      EXPECT_EQ(err, "peer 无此分片: 本机无此分片") << release << " " << index;
    }

    // Both sides list each other once the connection stands.
    co_await sleep_for(600ms);
    auto peers = co_await kv::p2p::connected_peers(leech);
    EXPECT_TRUE(contains(peers, seed.peer_id()));
    bool seen = co_await wait_connected(seed, leech.peer_id(), true);
    EXPECT_TRUE(seen);
  });
}

// The largest chunk that fits in a 10 MiB response in the worst case (every byte three digits and
// a comma: 4 * 2,621,432 + 31 bytes = 10,485,759), and one byte more, which is cut at the cap.
TEST_F(NodeTest, ResponseCapBoundsTheLargestChunk) {
  auto wide = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(100 + (i * 31) % 156);
    return b;
  };
  const size_t fits = 2'621'432;
  ASSERT_EQ(kv::p2p::serialize_chunk_response({true, wide(fits), ""}).size(), 10'485'759u);
  write_chunk(cache(), "big", 0, wide(fits));
  write_chunk(cache(), "big", 1, wide(fits + 1));
  write_chunk(cache(), "big", 2, {42});

  run([&]() -> awaitable<void> {
    auto seed = co_await start_node(cache());
    auto leech = co_await start_node(cache());
    auto seed_addr = loopback_addr(seed);
    co_await kv::p2p::dial_peer(leech, seed_addr, seed.peer_id());

    const std::string big = "big";
    auto got = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), big, 0);
    EXPECT_EQ(got.size(), fits);
    EXPECT_TRUE(got == wide(fits));

    auto op = kv::p2p::fetch_chunk(leech, seed.peer_id(), big, 1);
    auto err = co_await error_of(std::move(op));
    EXPECT_TRUE(starts_with(err, "P2P 出向失败: EOF while parsing")) << err;

    // The cut answer leaves the connection serving.
    auto after = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), big, 2);
    EXPECT_EQ(after, Bytes{42});
  });
}

// Cache entries that are not regular chunk files: each such request is refused like a missing
// chunk, at once, and the seed goes on serving. A FIFO's open would wait for a writer (on the
// thread that carries every connection); a link to /dev/null would be served as an empty chunk; a
// file beyond the largest response would be read whole and then cut in transit.
TEST_F(NodeTest, UnreadableChunkFilesAreRefusedAndTheSeedGoesOn) {
  const std::string release = "odd";
  const auto fifo = cache().chunk_cache_path(release, 0);
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", cache().chunk_cache_path(release, 1));
  write_chunk(cache(), release, 2, Bytes(10'485'760 + 1, 7));  // one byte past the 10 MiB response cap
  write_chunk(cache(), "elsewhere", 0, {5, 6, 7});
  fs::create_symlink(cache().chunk_cache_path("elsewhere", 0), cache().chunk_cache_path(release, 3));
  write_chunk(cache(), release, 4, {1, 2, 3});

  run([&]() -> awaitable<void> {
    // Whatever happens, a writer opened at the end releases a read that waits on the FIFO.
    struct ReleaseFifo {
      fs::path path;
      ~ReleaseFifo() {
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    } release_fifo{fifo};
    auto seed = co_await start_node(cache());
    auto leech = co_await start_node(cache());
    co_await kv::p2p::dial_peer(leech, loopback_addr(seed), seed.peer_id());
    for (uint64_t index : {0, 1, 2, 0}) {
      auto op = kv::p2p::fetch_chunk(leech, seed.peer_id(), release, index);
      auto err = co_await error_of(std::move(op));
      EXPECT_EQ(err, "peer 无此分片: 本机无此分片") << "chunk " << index;
    }
    auto linked = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), release, 3);
    EXPECT_EQ(linked, (Bytes{5, 6, 7}));  // a link to a regular file is served
    auto plain = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), release, 4);
    EXPECT_EQ(plain, (Bytes{1, 2, 3}));
  });
}

// A chunk source for the tests. Chunk kSlow waits until the test opens the gate (at most 20 s, scaled);
// kThrows and kThrowsOther throw, kMissing is absent; any other index i is pattern(1000 + i, i).
// The read that must not wait knows chunks from kNow on: kNow + 1 is absent, kNow + 2 throws there.
class GatedSource : public kv::p2p::ChunkSource {
 public:
  static constexpr uint64_t kSlow = 100, kThrows = 101, kThrowsOther = 102, kMissing = 103, kNow = 200;

  bool read_now(std::string_view, uint64_t index, std::optional<Bytes>& out) const override {
    if (index < kNow) return false;
    if (index == kNow + 2) throw std::runtime_error("no memory");
    out.reset();
    if (index != kNow + 1) out = pattern(1000 + index, index);
    return true;
  }

  std::optional<Bytes> read(std::string_view, uint64_t index) const override {
    if (index == kSlow) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(lock, kvtest::scaled(20s), [&] { return open_; });
      --waiting_;
      return pattern(5000, 7);
    }
    if (index == kThrows) throw std::runtime_error("disk gone");
    if (index == kThrowsOther) throw 42;
    if (index == kMissing) return std::nullopt;
    return pattern(1000 + index, index);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool someone_waits() const {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  bool open_ = false;
};

// The seed reads chunks off its network thread: while one read takes its time, other requests on
// the same connection and on another one are answered; a source that fails or throws gives the
// refusal and the seed goes on; a read that ends after the seed was dropped goes nowhere.
TEST_F(NodeTest, ChunkReadsRunBesideTheNetworkAndFailuresAreRefusals) {
  run([&]() -> awaitable<void> {
    auto source = std::make_shared<GatedSource>();
    struct OpenAtEnd {
      std::shared_ptr<GatedSource> s;
      ~OpenAtEnd() { s->open(); }
    } open_at_end{source};
    std::optional<P2pNode> seed =
        co_await kv::p2p::start_p2p_node(executors(), source, libp2p::Ed25519Keypair::generate());
    const PeerId seed_id = seed->peer_id();
    auto a = co_await start_node(cache());
    auto b = co_await start_node(cache());
    co_await kv::p2p::dial_peer(a, loopback_addr(*seed), seed_id);
    co_await kv::p2p::dial_peer(b, loopback_addr(*seed), seed_id);

    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> slow;  // "ok", or the error
    auto slow_fetch = [&]() -> awaitable<void> {
      const std::string release = "r";
      try {
        auto got = co_await kv::p2p::fetch_chunk(a, seed_id, release, GatedSource::kSlow);
        slow = got == pattern(5000, 7) ? "ok" : "wrong bytes";
      } catch (const kv::Error& e) {
        slow = e.message();
      }
    };
    asio::co_spawn(ex, std::move(slow_fetch), asio::detached);
    co_await poll_until([&] { return source->someone_waits(); }, 5s);
    require(source->someone_waits(), "the slow read never started");

    const std::string release = "r";
    auto other_conn = co_await kv::p2p::fetch_chunk(b, seed_id, release, 1);
    EXPECT_EQ(other_conn, pattern(1001, 1));
    auto same_conn = co_await kv::p2p::fetch_chunk(a, seed_id, release, 2);
    EXPECT_EQ(same_conn, pattern(1002, 2));
    auto at_once = co_await kv::p2p::fetch_chunk(b, seed_id, release, GatedSource::kNow);
    EXPECT_EQ(at_once, pattern(1000 + GatedSource::kNow, GatedSource::kNow));
    for (uint64_t index : {GatedSource::kThrows, GatedSource::kThrowsOther, GatedSource::kMissing,
                           GatedSource::kNow + 1, GatedSource::kNow + 2}) {
      auto op = kv::p2p::fetch_chunk(b, seed_id, release, index);
      auto err = co_await error_of(std::move(op));
      EXPECT_EQ(err, "peer 无此分片: 本机无此分片") << "chunk " << index;
    }
    auto after = co_await kv::p2p::fetch_chunk(b, seed_id, release, 3);
    EXPECT_EQ(after, pattern(1003, 3));
    EXPECT_FALSE(slow.has_value()) << "the slow read ended before its gate opened: " << slow.value_or("");

    source->open();
    co_await poll_until([&] { return slow.has_value(); }, 5s);
    EXPECT_EQ(slow.value_or("<still waiting>"), "ok");

    // A read under way when the seed's last handle goes: its answer is dropped with the swarm.
    auto late_source = std::make_shared<GatedSource>();
    OpenAtEnd open_late{late_source};
    std::optional<P2pNode> late =
        co_await kv::p2p::start_p2p_node(executors(), late_source, libp2p::Ed25519Keypair::generate());
    const PeerId late_id = late->peer_id();
    co_await kv::p2p::dial_peer(b, loopback_addr(*late), late_id);
    std::optional<std::string> orphan;
    auto orphan_fetch = [&]() -> awaitable<void> {
      const std::string rel = "r";
      auto op = kv::p2p::fetch_chunk(b, late_id, rel, GatedSource::kSlow);
      orphan = co_await error_of(std::move(op));
    };
    asio::co_spawn(ex, std::move(orphan_fetch), asio::detached);
    co_await poll_until([&] { return late_source->someone_waits(); }, 5s);
    require(late_source->someone_waits(), "the late read never started");
    late.reset();
    co_await sleep_for(100ms);
    late_source->open();
    co_await poll_until([&] { return orphan.has_value(); }, 15s);
    EXPECT_TRUE(starts_with(orphan.value_or(""), "P2P 出向失败: ")) << orphan.value_or("<still waiting>");
    // The first seed still serves.
    auto last = co_await kv::p2p::fetch_chunk(b, seed_id, release, 4);
    EXPECT_EQ(last, pattern(1004, 4));
  });
}

// Many requests in flight at once on one connection: every caller gets its own chunk.
TEST_F(NodeTest, ConcurrentFetchesGetTheirOwnChunks) {
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) write_chunk(cache(), "many", i, pattern(20'000 + i, i * 1000));

  run([&]() -> awaitable<void> {
    auto seed = co_await start_node(cache());
    auto leech = co_await start_node(cache());
    auto seed_addr = loopback_addr(seed);
    co_await kv::p2p::dial_peer(leech, seed_addr, seed.peer_id());

    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    std::vector<std::string> failures(kCount);
    for (int i = 0; i < kCount; ++i) {
      auto one = [&, i]() -> awaitable<void> {
        try {
          const std::string release = "many";
          auto got = co_await kv::p2p::fetch_chunk(leech, seed.peer_id(), release, i);
          if (got != pattern(20'000 + i, i * 1000))
            failures[i] = "wrong bytes, " + std::to_string(got.size());
        } catch (const kv::Error& e) {
          failures[i] = e.message();
        }
        ++done;
      };
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    co_await poll_until([&] { return done == kCount; }, 30s);
    require(done == kCount, "fetches still running: " + std::to_string(kCount - done));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(failures[i], "") << "chunk " << i;
  });
}

TEST_F(NodeTest, DialRefusalsAndUnreachableAddresses) {
  run([&]() -> awaitable<void> {
    auto node = co_await start_node(cache());
    auto other = co_await start_node(cache());
    const auto own = loopback_addr(node);

    // Addresses the swarm cannot use are refused at once.
    struct Case {
      Multiaddr addr;
      PeerId peer;
    };
    std::vector<Case> refused = {
        {Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"), other.peer_id()},
        {Multiaddr::parse("/ip4/127.0.0.1/udp/4001"), other.peer_id()},
        // The peer id is appended without looking: an address that has one already is refused.
        {loopback_addr(other).with_peer_id(other.peer_id()), other.peer_id()},
        {own, node.peer_id()},  // the node itself
    };
    for (auto& c : refused) {
      auto text = c.addr.to_string();
      auto op = kv::p2p::dial_peer(node, c.addr, c.peer);
      auto err = co_await error_of(std::move(op));
      EXPECT_TRUE(starts_with(err, "dial 失败: ")) << text << ": " << err;
    }

    // A well-formed address where nobody answers: the dial starts (success), the connection never
    // comes.
    auto silent = Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1");
    auto op = kv::p2p::dial_peer(node, silent, other.peer_id());
    auto started = co_await error_of(std::move(op));
    EXPECT_EQ(started, "<no error>");
    co_await sleep_for(300ms);
    auto peers = co_await kv::p2p::connected_peers(node);
    EXPECT_FALSE(contains(peers, other.peer_id()));

    // A peer never dialled: the stack has no connection to send on.
    auto stranger = libp2p::Ed25519Keypair::generate();
    auto fetch = kv::p2p::fetch_chunk(node, PeerId::from_ed25519(stranger.public_key()), "r", 0);
    auto err = co_await error_of(std::move(fetch));
    EXPECT_TRUE(starts_with(err, "P2P 出向失败: ")) << err;
  });
}

// A seed whose last handle is dropped ends its loop and closes its connections: fetching from it
// afterwards fails in the stack.
TEST_F(NodeTest, DroppedSeedEndsItsLoop) {
  write_chunk(cache(), "r", 0, {1, 2, 3});
  run([&]() -> awaitable<void> {
    std::optional<P2pNode> seed = co_await start_node(cache());
    auto leech = co_await start_node(cache());
    auto seed_id = seed->peer_id();
    auto seed_addr = loopback_addr(*seed);
    co_await kv::p2p::dial_peer(leech, seed_addr, seed_id);
    const Bytes want = {1, 2, 3};
    const std::string release = "r";
    auto first = co_await kv::p2p::fetch_chunk(leech, seed_id, release, 0);
    EXPECT_EQ(first, want);

    // A copy keeps the node alive.
    std::optional<P2pNode> copy = *seed;
    seed.reset();
    auto second = co_await kv::p2p::fetch_chunk(leech, seed_id, release, 0);
    EXPECT_EQ(second, want);
    copy.reset();

    bool gone = co_await wait_connected(leech, seed_id, false);
    EXPECT_TRUE(gone) << "the dropped seed still looks connected";
    auto op = kv::p2p::fetch_chunk(leech, seed_id, "r", 0);
    auto err = co_await error_of(std::move(op));
    EXPECT_TRUE(starts_with(err, "P2P 出向失败: ")) << err;
  });
}

// The UDP port the node listens on, taken by a fresh socket as soon as it is free again.
bool port_is_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Nodes without any connection (so no swarm event ever wakes their loops) whose handles are
// dropped: each loop must notice the closed command channel, drop its swarm and free its port.
TEST_F(NodeTest, DroppedIdleNodesReleaseTheirPorts) {
  run([&]() -> awaitable<void> {
    std::vector<uint16_t> ports;
    for (int round = 0; round < 100; ++round) {
      std::optional<P2pNode> node = co_await start_node(cache());
      auto port = loopback_addr(*node).components().at(1).value_text();
      ports.push_back(static_cast<uint16_t>(std::stoul(port)));
      // Let the loop settle into its wait before the handle goes.
      co_await sleep_for(std::chrono::milliseconds(5 * (round % 4)));
      node.reset();
    }
    for (auto port : ports) {
      const bool is_free = co_await poll_until([&] { return port_is_free(port); }, 3s);
      EXPECT_TRUE(is_free) << "port " << port << " still bound " << kvtest::scaled(3s).count()
                           << " ms after the node's last handle was dropped";
    }
  });
}

// A peer that takes the chunk request and never answers. The stack's request time-out (10 s)
// fails the fetch before fetch_chunk's own 30 s: the text is the stack's failure, not
// "P2P 拉片超时". A second request still waiting when the node's last handle goes is released with
// "拉片通道关闭".
TEST_F(NodeTest, SilentPeerTimesOutInTheStack) {
  run([&]() -> awaitable<void> {
    libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
    cfg.protocols.push_back({std::string(kv::p2p::kChunkProtocolId), kv::p2p::kMaxRequestBytes,
                             kv::p2p::kMaxResponseBytes, true, false});
    cfg.request_timeout = 120s;  // its own side must not end the exchange first
    // Nobody takes its events: every inbound request stays unanswered with its channel held.
    auto silent = std::make_unique<libp2p::Swarm>(std::move(cfg), executors().workers);
    silent->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    co_await poll_until([&] { return !silent->listen_addresses().empty(); }, 2s, 20ms);
    require(!silent->listen_addresses().empty(), "the silent peer reports no address");
    auto silent_addr = silent->listen_addresses().front();
    auto silent_id = silent->local_peer_id();

    std::optional<P2pNode> node = co_await start_node(cache());
    co_await kv::p2p::dial_peer(*node, silent_addr, silent_id);
    auto started = std::chrono::steady_clock::now();
    auto op = kv::p2p::fetch_chunk(*node, silent_id, "r", 0);
    auto err = co_await error_of(std::move(op));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(err, "P2P 出向失败: request timed out");
    EXPECT_GE(waited, 9s) << "failed before the request time-out: " << err;

    // Dropping the last handle while a fetch waits releases the waiting caller.
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> second;
    auto waiter = [&]() -> awaitable<void> {
      auto op2 = kv::p2p::fetch_chunk(*node, silent_id, "r", 1);
      second = co_await error_of(std::move(op2));
    };
    asio::co_spawn(ex, std::move(waiter), asio::detached);
    co_await sleep_for(200ms);
    // Commands are handled in order: once this answers, the request above is pending in the loop.
    (void)co_await kv::p2p::connected_peers(*node);
    require(!second, "the second fetch ended early: " + second.value_or(""));
    node.reset();
    co_await poll_until([&] { return second.has_value(); }, 5s);
    require(second.has_value(), "the waiting fetch was not released");
    EXPECT_EQ(*second, "拉片通道关闭");
    silent->shutdown();
  });
}

// The next event of kind T from a bare swarm, within `limit` (scaled).
template <class T>
awaitable<T> swarm_event(libp2p::Swarm& s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + kvtest::scaled(limit);
  for (;;) {
    while (auto e = s.try_next_event())
      if (auto* t = std::get_if<T>(&*e)) co_return std::move(*t);
    if (std::chrono::steady_clock::now() >= end)
      throw std::runtime_error("timed out waiting for a swarm event");
    co_await sleep_for(5ms);
  }
}

// Runs `f` on `ex` (where a relay's state belongs) and waits for it.
template <class F>
void on(const asio::any_io_executor& ex, F f) {
  std::promise<void> done;
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Peers that ask for large chunks on 100 streams each and then take nothing: their path to the
// seed goes dead one way (a relay drops everything toward them), so the seed's responses are never
// acknowledged and every exchange stays stuck until the stack's 10 s time-out. The seed charges
// what they hold to each of them, at most its per-peer budget, makes the rest wait, still serves
// another peer at once while theirs wait, and ends the stuck exchanges at once when its last
// handle goes.
TEST_F(NodeTest, StuckExchangesStayWithinTheServingBudgetAndOthersAreServed) {
  constexpr int kAttackers = 2;
  constexpr int kStreams = 100;
  constexpr uint64_t kPeerBudget = 32u << 20;  // the node's documented per-peer budget
  run([&]() -> awaitable<void> {
    auto c = cache();
    const Bytes big = pattern(8u << 20, 1), small = pattern(64u << 10, 2);
    write_chunk(c, "flood", 0, big);
    write_chunk(c, "flood", 1, small);
    std::optional<P2pNode> seed = co_await start_node(c);
    const auto seed_addr = loopback_addr(*seed);
    const auto seed_id = seed->peer_id();
    const uint16_t seed_port = static_cast<uint16_t>(std::stoul(seed_addr.components().at(1).value_text()));
    const auto net = executors().network;

    std::vector<std::shared_ptr<UdpRelay>> relays;
    std::vector<std::unique_ptr<libp2p::Swarm>> attackers;
    for (int a = 0; a < kAttackers; ++a) {
      auto relay = std::make_shared<UdpRelay>(
          net, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), seed_port), 0ms);
      on(net, [&] { relay->start(); });
      libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
      cfg.protocols.push_back({std::string(kv::p2p::kChunkProtocolId), kv::p2p::kMaxRequestBytes,
                               kv::p2p::kMaxResponseBytes, false, true});
      cfg.request_timeout = 120s;  // their side never gives up first
      auto swarm = std::make_unique<libp2p::Swarm>(std::move(cfg), net);
      swarm->dial(Multiaddr::ip4_udp_quic({127, 0, 0, 1}, relay->port()).with_peer_id(seed_id));
      co_await swarm_event<libp2p::event::ConnectionEstablished>(*swarm, 5000ms);
      // One exchange settles the protocol on the connection; then the path toward them goes dead
      // and the floods leave.
      swarm->send_request(seed_id, kv::p2p::kChunkProtocolId, kv::p2p::encode_request_frame({"flood", 1}));
      co_await swarm_event<libp2p::event::Response>(*swarm, 5000ms);
      on(net, [&] { relay->block_to_client(true); });
      for (int i = 0; i < kStreams; ++i)
        swarm->send_request(seed_id, kv::p2p::kChunkProtocolId, kv::p2p::encode_request_frame({"flood", 0}));
      relays.push_back(std::move(relay));
      attackers.push_back(std::move(swarm));
    }
    // Their requests fill their budgets and the rest wait.
    const bool filled = co_await poll_until(
        [&] {
          auto l = kv::p2p::serve_load(*seed);
          return l.waiting > 0 && l.charged_bytes > kAttackers * (kPeerBudget / 2);
        },
        10000ms);
    require(filled, "the floods never filled the seed's budget");

    // Another peer is served while theirs wait.
    std::optional<P2pNode> honest = co_await start_node(cache());
    co_await kv::p2p::dial_peer(*honest, seed_addr, seed_id);
    require(co_await wait_connected(*honest, seed_id, true), "the honest peer did not connect");
    auto got = co_await kv::p2p::fetch_chunk(*honest, seed_id, "flood", 1);
    EXPECT_EQ(got, small);
    const auto during = kv::p2p::serve_load(*seed);
    EXPECT_GT(during.waiting, 0u) << "the honest fetch was answered only once the floods had gone";
    EXPECT_LE(during.peak_charged_bytes, (kAttackers + 1) * kPeerBudget)
        << "charged beyond the budgets of the attackers and the honest peer";
    EXPECT_LE(during.peak_blocking_reads, 8u);

    // The seed goes while its exchanges are stuck: its connections end at once (the honest peer
    // hears of it), not at the exchanges' time-out, and its port is free again.
    seed.reset();
    const bool gone = co_await poll_until([&] { return port_is_free(seed_port); }, 3000ms, 10ms);
    EXPECT_TRUE(gone) << "the seed's port was still bound " << kvtest::scaled(3s).count()
                      << " ms after it was dropped";
    EXPECT_TRUE(co_await wait_connected(*honest, seed_id, false)) << "the honest peer still sees the seed";
    for (auto& s : attackers) s->shutdown();
    for (auto& r : relays) on(net, [&] { r->stop(); });
  });
}

}  // namespace
