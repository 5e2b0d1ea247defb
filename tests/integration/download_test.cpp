// download_release in one process: a seed node and a requester node, each with its own chunk cache
// and downloads directory, and the fake tracker (its request log tells which chunks it served).
#include <algorithm>
#include <cstdlib>
#include <set>

#include "downloader/flow.hpp"
#include "libp2p/swarm.hpp"
#include "node_fixture.hpp"
#include "p2p/chunk_protocol.hpp"
#include "store/records.hpp"
#include "tracker/tracker.hpp"
#include "unit/tracker/fake_tracker_process.hpp"

namespace {

using namespace test;
using kv::app::ChunkCache;
using kv::p2p::P2pNode;
using kv::testing::FakeTracker;

constexpr const char* kRelease = "rel-1";
constexpr uint64_t kChunks = 6;

// One device of the test: its node, its cache and downloads directory, its configuration.
struct Device {
  ChunkCache cache;
  fs::path downloads;
  kv::app::Config config;
  std::optional<P2pNode> node;
};

class DownloadFlow : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    setenv("KEVANTOR_ADMIN_KEY", "K", 1);
    FakeTracker::Options o;
    o.args = {"--gen-release",
              std::string(kRelease) + ",app=App,version=1.0,size=" + std::to_string(kChunks * 40'000 - 123) +
                  ",chunk_size=40000",
              "--token",
              "T1",
              "--admin-key",
              "K"};
    tracker_.emplace(std::move(o));
  }
  void TearDown() override {
    tracker_.reset();
    unsetenv("KEVANTOR_ADMIN_KEY");
    NodeTest::TearDown();
  }

  Device device(const std::string& name) {
    Device d{ChunkCache(dir_ / name / "cache"), dir_ / name / "downloads", {}, std::nullopt};
    fs::create_directories(d.downloads);
    d.config.device_id = name;
    d.config.tracker = tracker_->url();
    d.config.token = "T1";
    return d;
  }

  awaitable<void> start(Device& d) {
    d.node = co_await kv::p2p::start_p2p_node(executors(), d.cache, libp2p::Ed25519Keypair::generate());
  }

  // Registers `seed` for the release with its loopback address, offering `chunks`.
  awaitable<void> register_seed(Device& seed, std::vector<uint64_t> chunks) {
    auto http = kv::tracker::build_http_client();
    kv::tracker::SeedRegisterReq req;
    req.device_id = seed.config.device_id;
    req.chunks = std::move(chunks);
    req.peer_id = seed.node->peer_id().to_base58();
    req.addrs = {loopback_addr(*seed.node).to_string()};
    kv::tracker::TrackerClient tc{seed.config, http};
    const bool accepted = co_await kv::tracker::register_seeds(tc, kRelease, std::move(req));
    require(accepted, "the registration was refused");
  }

  awaitable<fs::path> download(Device& d, kv::store::Store* store = nullptr) {
    auto http = kv::tracker::build_http_client();
    kv::tracker::TrackerClient tc{d.config, http};
    auto reply = co_await kv::tracker::fetch_manifest(tc, kRelease);
    manifest_ = reply.manifest;
    co_return co_await kv::dl::download_release(executors(), d.cache, d.downloads, *d.node, tc, manifest_,
                                                std::nullopt, store);
  }

  // The indices of the chunk requests the tracker has seen, in order.
  std::vector<uint64_t> tracker_chunks() const {
    std::vector<uint64_t> out;
    for (const auto& r : tracker_->requests()) {
      if (!r.at("endpoint").is_string() || r.at("endpoint").as_string() != "chunk") continue;
      std::string path(r.at("path").as_string());
      out.push_back(std::stoull(path.substr(path.rfind('/') + 1)));
    }
    return out;
  }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every chunk index of the release, in order.
  static std::vector<uint64_t> all_chunks() {
    std::vector<uint64_t> all(kChunks);
    for (uint64_t i = 0; i < kChunks; ++i) all[i] = i;
    return all;
  }

  // A seed that downloaded the release from the tracker alone (no seeds listed yet): every chunk
  // came from the tracker, once.
  awaitable<fs::path> seed_from_tracker(Device& seed) {
    co_await start(seed);
    auto path = co_await download(seed);
    require(tracker_chunks() == all_chunks(),
            "the seed's download did not take each chunk from the tracker once");
    co_return path;
  }

  std::optional<FakeTracker> tracker_;
  kv::tracker::Manifest manifest_;
};

TEST_F(DownloadFlow, EveryChunkFromTheSeedAndNoneFromTheTracker) {
  run([&]() -> awaitable<void> {
    Device seed = device("seed");
    Device leech = device("leech");
    const fs::path seed_path = co_await seed_from_tracker(seed);
    co_await register_seed(seed, all_chunks());

    co_await start(leech);
    auto store = co_await kv::store::open_store(dir_ / "leech" / "state.db", executors().blocking);
    const fs::path path = co_await download(leech, &store);
    EXPECT_EQ(tracker_chunks().size(), kChunks) << "the requester asked the tracker for a chunk";
    EXPECT_EQ(path, leech.downloads / "App-1.0.bin");
    EXPECT_EQ(read_all(path), read_all(seed_path));
    for (uint64_t i = 0; i < kChunks; ++i)
      EXPECT_TRUE(leech.cache.read_verified(kRelease, i, manifest_.chunks[i].size, manifest_.chunks[i].sha256)
                      .has_value())
          << "chunk " << i << " is not in the requester's cache";

    auto rows = co_await kv::store::list_tasks(store, -1);
    require(rows.size() == 1, "one task row");
    EXPECT_EQ(rows[0].status, "done");
    EXPECT_EQ(rows[0].got_chunks, static_cast<int64_t>(kChunks));
  });
}

// The seed offers chunks 1 and 2 but no longer holds them; the requester already holds 2 and 4.
// Chunk 1 comes from the tracker after the seed's refusal; 2 and 4 are asked of nobody.
TEST_F(DownloadFlow, TheTrackerSuppliesWhatTheSeedLacksAndCacheHitsAreSkipped) {
  run([&]() -> awaitable<void> {
    Device seed = device("seed");
    Device leech = device("leech");
    const fs::path seed_path = co_await seed_from_tracker(seed);
    co_await register_seed(seed, all_chunks());
    leech.cache.ensure_release_dir(kRelease);
    for (uint64_t i : {2, 4})
      leech.cache.write_chunk(kRelease, i, *seed.cache.read_cached_chunk(kRelease, i));
    for (uint64_t i : {1, 2}) fs::remove(seed.cache.chunk_cache_path(kRelease, i));

    co_await start(leech);
    const fs::path path = co_await download(leech);
    std::vector<uint64_t> asked = tracker_chunks();
    asked.erase(asked.begin(), asked.begin() + kChunks);  // the seed's own download
    EXPECT_EQ(asked, std::vector<uint64_t>{1});
    EXPECT_EQ(read_all(path), read_all(seed_path));
  });
}

// A seed that accepts every chunk request and never answers (its swarm takes requests, nobody
// replies): after two time-outs in a row it is asked no more, however often it is listed, and the
// tracker supplies the release.
TEST_F(DownloadFlow, ASilentSeedIsAskedTwiceAndTheTrackerSuppliesTheRelease) {
  run([&]() -> awaitable<void> {
    libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
    libp2p::RequestResponseProtocol proto;
    proto.id = std::string(kv::p2p::kChunkProtocolId);
    cfg.protocols.push_back(proto);
    libp2p::Swarm silent(std::move(cfg), executors().workers);
    silent.listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    co_await poll_until([&] { return !silent.listen_addresses().empty(); }, 2s, 5ms);
    require(!silent.listen_addresses().empty(), "the silent seed reports no listen address");
    // Listed twice (two devices, one peer): the time-outs are counted per peer.
    for (const char* device : {"silent-a", "silent-b"}) {
      auto http = kv::tracker::build_http_client();
      kv::app::Config config;
      config.tracker = tracker_->url();
      kv::tracker::SeedRegisterReq req;
      req.device_id = device;
      req.chunks = all_chunks();
      req.peer_id = silent.local_peer_id().to_base58();
      req.addrs = {silent.listen_addresses().front().to_string()};
      kv::tracker::TrackerClient tc{config, http};
      const bool accepted = co_await kv::tracker::register_seeds(tc, kRelease, std::move(req));
      require(accepted, "the registration was refused");
    }

    Device leech = device("leech");
    co_await start(leech);
    const fs::path path = co_await download(leech);
    EXPECT_EQ(tracker_chunks(), all_chunks());
    EXPECT_EQ(path, leech.downloads / "App-1.0.bin");
    // The requests the silent seed took; their channels stay in the queue, unanswered.
    size_t asked = 0;
    while (auto e = silent.try_next_event())
      if (std::holds_alternative<libp2p::event::InboundRequest>(*e)) ++asked;
    EXPECT_EQ(asked, 2u);
    silent.shutdown();
  });
}

}  // namespace
