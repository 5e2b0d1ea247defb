// The device's P2P node: one event-loop task owns the swarm; everything else reaches it through a
// bounded command channel (capacity 256) whose commands carry one-shot replies.
//
// The node runs under the device key pair, listens on QUIC v1 on every IPv4 address, answers peers'
// chunk requests from a chunk source (the chunk cache, unless a test gives another), and lets the
// download engine dial seeds, take a snapshot of the connected peers and fetch one chunk from a
// given peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"

namespace kv::p2p {

using boost::asio::awaitable;

struct NodeShared;  // command channel, listen-address list, peer id

// Where the node's answers to peers' chunk requests come from. The node first asks `read_now` on
// its network thread, which carries every connection's packets and timers and so must never wait;
// when that cannot tell, it calls `read` on the runtime's blocking pool, so a slow or cold disk
// holds up only the request that waits for it. Calls may run at the same time on several threads.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The chunk's bytes, or nothing when this device cannot serve it. The peer then gets the refusal
  // "本机无此分片"; an exception counts the same and never reaches the node's loop.
  virtual std::optional<std::vector<uint8_t>> read(std::string_view release_id, uint64_t index) const = 0;
  // What `read` would give, only when it can be had without waiting for anything (from memory):
  // true with `out` set, false when only `read` can tell. By default always false.
  virtual bool read_now(std::string_view release_id, uint64_t index,
                        std::optional<std::vector<uint8_t>>& out) const {
    (void)release_id;
    (void)index;
    (void)out;
    return false;
  }
};

// The chunk cache as a source: the raw chunk file (ChunkCache::read_cached_chunk_into, no digest
// check: only a regular file up to the largest chunk a response can carry), read into a pooled
// buffer that goes back to the pool when the answer has been sent. `read_now` reads it when its
// path and bytes are in the kernel's caches (ChunkCache::read_cached_chunk_now), as a seed's hot
// chunks are: those skip the two hand-overs between threads that a read on the pool costs.
std::shared_ptr<const ChunkSource> cache_chunk_source(app::ChunkCache cache);

// Handle of a running node. Copies share the node; the event loop ends when the last copy is gone.
class P2pNode {
 public:
  explicit P2pNode(std::shared_ptr<NodeShared> shared) : shared_(std::move(shared)) {}
  const libp2p::PeerId& peer_id() const;
  NodeShared& shared() const { return *shared_; }

 private:
  std::shared_ptr<NodeShared> shared_;
};

// Starts listening on "/ip4/0.0.0.0/udp/0/quic-v1" and spawns the event loop, answering peers'
// chunk requests from `cache`. The swarm and the loop run on the runtime's network thread; the
// callers of the functions below wait wherever they run. Returns once the bound addresses are
// known (at most about 2 s), so they can be registered at once. Throws "QUIC 监听失败" over the
// stack's listen error.
awaitable<P2pNode> start_p2p_node(rt::Executors ex, app::ChunkCache cache,
                                  const libp2p::Ed25519Keypair& keypair);
// The same, answering from `source` (read on `ex.blocking`).
awaitable<P2pNode> start_p2p_node(rt::Executors ex, std::shared_ptr<const ChunkSource> source,
                                  const libp2p::Ed25519Keypair& keypair);

// Peers with an established connection right now; empty on any failure.
awaitable<std::vector<libp2p::PeerId>> connected_peers(const P2pNode& node);
// Starts a dial of addr + /p2p/peer. Throws "dial 失败: {}", "dial 通道超时" (10 s), "事件循环关闭".
awaitable<void> dial_peer(const P2pNode& node, libp2p::Multiaddr addr, libp2p::PeerId peer);
// One chunk from a peer. Throws "peer 无此分片: {}", "P2P 出向失败: {}", "P2P 拉片超时" (30 s),
// "拉片通道关闭".
awaitable<std::vector<uint8_t>> fetch_chunk(const P2pNode& node, libp2p::PeerId peer, std::string release_id,
                                            uint64_t index);
// Whether a fetch_chunk failure means the peer did not answer in time (the stack's request
// time-out, or the 30 s wait), as opposed to a refusal or a broken connection.
bool is_fetch_timeout(const Error& e);
// What the node holds for serving peers. Every response is charged from its chunk's read until the
// peer has acknowledged all of it or its stream ended: at most 32 MiB a peer and 256 MiB in all,
// and at most 8 reads on the blocking pool at once; requests beyond wait for their turn (peers take
// turns), and one that waited 5 s, or finds 256 of its peer's (4,096 in all) waiting, is answered
// as a missing chunk ("本机无此分片").
struct ServeLoad {
  uint64_t charged_bytes = 0;       // response bytes charged now
  uint64_t peak_charged_bytes = 0;  // the most at any moment since the start
  size_t blocking_reads = 0;        // chunk reads on the blocking pool now
  size_t peak_blocking_reads = 0;
  size_t waiting = 0;            // requests waiting for room now
  uint64_t refused_waiting = 0;  // requests answered as missing for want of room
};
ServeLoad serve_load(const P2pNode& node);
// The listen addresses reported so far, as "/ip4/A/udp/P/quic-v1" texts.
std::vector<std::string> listen_addr_strings(const P2pNode& node);

}  // namespace kv::p2p
