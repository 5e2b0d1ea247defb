// The chunk node: the event loop that alone owns the swarm, its command channel and one-shot replies.
#include "p2p/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "appdata/chunk_cache.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "libp2p/buffer_pool.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/chunk_protocol.hpp"
#include "p2p/reply.hpp"

namespace kv::p2p {

namespace asio = boost::asio;
using asio::experimental::concurrent_channel;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;

// What serving holds now and at most since the start; written on the network thread, read anywhere.
struct ServeFigures {
  std::atomic<uint64_t> charged{0}, peak_charged{0};
  std::atomic<size_t> blocking_reads{0}, peak_blocking_reads{0};
  std::atomic<size_t> waiting{0};
  std::atomic<uint64_t> refused{0};
};

namespace {

constexpr size_t kCommandCapacity = 256;
constexpr auto kDialReplyTimeout = std::chrono::seconds(10);
constexpr auto kFetchReplyTimeout = std::chrono::seconds(30);

// A chunk file the cache serves always fits the largest response a peer reads.
static_assert(app::ChunkCache::kMaxServedChunkBytes == kMaxResponseBytes);

// What serving peers may hold at once. A response is charged from its read until the peer has
// acknowledged all of it, or its stream ended (time-out, reset, connection gone, shutdown): the
// chunk's bytes plus what the stream holds of its text ahead of the peer's acknowledgements. A
// request beyond its peer's budget, or beyond the node's, waits in its peer's queue; peers take
// turns as the node's budget frees, so a peer at its own budget never holds up another's request.
constexpr uint64_t kPeerServeBudget = 32u << 20;   // 32 MiB a peer
constexpr uint64_t kNodeServeBudget = 256u << 20;  // 256 MiB in all
// The last part of the node's budget goes only to peers with nothing charged: peers that keep the
// rest full (many of them, each within its own budget) cannot hold up one that asks for a chunk
// at a time, as a downloader does.
constexpr uint64_t kFreshPeerReserve = kPeerServeBudget;
// Reads of the chunk source on the blocking pool at once, node-wide: a shutdown waits for at most
// these, and a flood of cold requests cannot queue hundreds of reads there.
constexpr size_t kMaxBlockingReads = 8;
// A request that has waited this long for its turn is answered as a missing chunk, so that its
// requester hears it before the stack's 10 s exchange time-out and asks elsewhere.
constexpr auto kMaxServeWait = std::chrono::seconds(5);
// Requests waiting at once, a peer and in all; one beyond is answered as a missing chunk at once.
constexpr size_t kMaxWaitingPerPeer = 256;
constexpr size_t kMaxWaiting = 4096;

// The charge of a response whose chunk is still to be read: the largest chunk the source serves.
constexpr uint64_t kReadCharge = kMaxResponseBytes + libp2p::kResponseBodyInFlight;
static_assert(kReadCharge <= kPeerServeBudget && kFreshPeerReserve + kPeerServeBudget <= kNodeServeBudget);

// The charge of a response carrying `n` chunk bytes: the chunk, and its text (at most 4 bytes a
// chunk byte, and the frame around the array) as far as the stream holds it unacknowledged.
uint64_t response_charge(uint64_t n) {
  return n + std::min<uint64_t>(4 * n + 64, libp2p::kResponseBodyInFlight);
}

struct Dial {
  Multiaddr addr;
  PeerId peer;
  ReplySender<std::monostate> reply;
};
struct Request {
  ChunkRequest request;
  PeerId peer;
  ReplySender<Bytes> reply;
};
struct ConnectedPeers {
  ReplySender<std::vector<PeerId>> reply;
};
using P2pCommand = std::variant<Dial, Request, ConnectedPeers>;
using CommandChannel = concurrent_channel<void(boost::system::error_code, std::shared_ptr<P2pCommand>)>;

// The listen addresses reported so far; written by the loop only.
struct ListenAddrs {
  mutable std::shared_mutex mu;
  std::vector<Multiaddr> list;
  void add(const Multiaddr& a) {
    std::unique_lock lock(mu);
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
};

void forward_log(libp2p::LogLevel level, std::string_view message) {
  switch (level) {
    case libp2p::LogLevel::debug:
      log::debug("libp2p", message);
      break;
    case libp2p::LogLevel::info:
      log::info("libp2p", message);
      break;
    case libp2p::LogLevel::warn:
      log::warn("libp2p", message);
      break;
  }
}

// The node's account of what serving holds: response bytes charged per peer and in all, and reads
// on the blocking pool. Strand only, but for the figures, which anyone may read.
struct ServeBudget {
  explicit ServeBudget(std::shared_ptr<ServeFigures> f) : figures(std::move(f)) {}

  bool fits(const PeerId& peer, uint64_t bytes) const {
    auto it = by_peer.find(peer);
    const uint64_t mine = it == by_peer.end() ? 0 : it->second;
    if (mine + bytes > kPeerServeBudget) return false;
    return charged + bytes <= (mine == 0 ? kNodeServeBudget : kNodeServeBudget - kFreshPeerReserve);
  }
  void charge(const PeerId& peer, uint64_t bytes) {
    by_peer[peer] += bytes;
    charged += bytes;
    figures->charged.store(charged, std::memory_order_relaxed);
    if (charged > figures->peak_charged.load(std::memory_order_relaxed))
      figures->peak_charged.store(charged, std::memory_order_relaxed);
  }
  void release(const PeerId& peer, uint64_t bytes, bool notify = true) {
    auto it = by_peer.find(peer);
    it->second -= bytes;
    if (it->second == 0) by_peer.erase(it);
    charged -= bytes;
    figures->charged.store(charged, std::memory_order_relaxed);
    if (notify && on_release) on_release();
  }
  void read_started() {
    ++blocking_reads;
    figures->blocking_reads.store(blocking_reads, std::memory_order_relaxed);
    if (blocking_reads > figures->peak_blocking_reads.load(std::memory_order_relaxed))
      figures->peak_blocking_reads.store(blocking_reads, std::memory_order_relaxed);
  }
  void read_ended() {
    --blocking_reads;
    figures->blocking_reads.store(blocking_reads, std::memory_order_relaxed);
    if (on_release) on_release();
  }

  std::shared_ptr<ServeFigures> figures;
  std::unordered_map<PeerId, uint64_t> by_peer;  // peers with a charge
  uint64_t charged = 0;
  size_t blocking_reads = 0;
  std::function<void()>
      on_release;  // room was freed: waiting requests may go on (posts, never runs them inline)
};

// Bytes charged to a peer's response, returned when this goes (on the strand).
class ServeCharge {
 public:
  ServeCharge() = default;
  ServeCharge(std::shared_ptr<ServeBudget> budget, PeerId peer, uint64_t bytes)
      : budget_(std::move(budget)), peer_(std::move(peer)), bytes_(bytes) {
    budget_->charge(peer_, bytes_);
  }
  ServeCharge(ServeCharge&& o) noexcept
      : budget_(std::move(o.budget_)), peer_(std::move(o.peer_)), bytes_(std::exchange(o.bytes_, 0)) {}
  ServeCharge& operator=(ServeCharge&& o) noexcept {
    if (this != &o) {
      ServeCharge old(std::move(*this));
      budget_ = std::move(o.budget_);
      peer_ = std::move(o.peer_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~ServeCharge() {
    if (budget_ && bytes_ > 0) budget_->release(peer_, bytes_);
  }
  // Returns the charge without waking anyone: it was taken for a request that goes back to wait.
  void drop_quietly() {
    if (budget_ && bytes_ > 0) budget_->release(peer_, bytes_, false);
    bytes_ = 0;
  }
  // Lowers the charge to what the response turned out to hold.
  void lower_to(uint64_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    const uint64_t freed = bytes_ - bytes;
    bytes_ = bytes;
    budget_->release(peer_, freed);
  }

 private:
  std::shared_ptr<ServeBudget> budget_;
  PeerId peer_;
  uint64_t bytes_ = 0;
};

// A chunk response decoded as it arrives: the swarm writes the stream's bytes here on its strand,
// and the event loop finishes the decoding once the Response event says the stream has ended.
class FrameSink : public libp2p::ResponseSink {
 public:
  void write(std::span<const uint8_t> bytes) override { reader_.feed(bytes); }
  ChunkResponse finish() { return reader_.finish(); }

 private:
  ResponseFrameReader reader_;
};

// A chunk response encoded piece by piece as the stream takes it; the chunk's pooled buffer goes
// back to the pool when the exchange is over.
class FrameBody : public libp2p::ResponseBody {
 public:
  FrameBody(ChunkResponse resp, ServeCharge charge)
      : charge_(std::move(charge)), resp_(std::move(resp)), writer_(resp_) {}
  ~FrameBody() override { libp2p::recycle_buffer(std::move(resp_.data)); }
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;
  size_t next(std::span<uint8_t> out) override { return writer_.next(out); }

 private:
  ServeCharge charge_;  // returned when the swarm drops the body (the exchange is over)
  ChunkResponse resp_;  // before writer_, which reads it
  ResponseFrameWriter writer_;
};

// The cache-backed source: the raw chunk file, read into a pooled buffer over whatever an earlier
// exchange left there (the read overwrites it and cuts the buffer to the file's length).
class CacheChunkSource : public ChunkSource {
 public:
  explicit CacheChunkSource(app::ChunkCache cache) : cache_(std::move(cache)) {}
  std::optional<Bytes> read(std::string_view release_id, uint64_t index) const override {
    Bytes out;
    if (cache_.read_cached_chunk_into(release_id, index, out, libp2p::take_scratch_buffer)) return out;
    libp2p::recycle_buffer(std::move(out));  // empty, but it may hold a pooled buffer's room
    return std::nullopt;
  }
  bool read_now(std::string_view release_id, uint64_t index, std::optional<Bytes>& got) const override {
    Bytes out;
    const std::optional<bool> read =
        cache_.read_cached_chunk_now(release_id, index, out, libp2p::take_scratch_buffer);
    if (read && *read) {
      got = std::move(out);
      return true;
    }
    libp2p::recycle_buffer(std::move(out));
    got.reset();
    return read.has_value();
  }

 private:
  app::ChunkCache cache_;
};

// One inbound request's read, run on the blocking pool. A named type: GCC 12 mishandles capturing
// lambda temporaries around a co_await (see rt::spawn_blocking).
struct ReadChunk {
  std::shared_ptr<const ChunkSource> source;
  std::string release_id;
  uint64_t index = 0;
  std::optional<Bytes> operator()() const { return source->read(release_id, index); }
};

// A request of ours waiting for its outcome.
struct Pending {
  ReplySender<Bytes> reply;
  std::shared_ptr<FrameSink> sink;
};

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  EventLoop(std::unique_ptr<libp2p::Swarm> swarm, std::shared_ptr<CommandChannel> commands,
            std::shared_ptr<ListenAddrs> addrs, std::shared_ptr<const ChunkSource> source,
            asio::any_io_executor blocking, std::shared_ptr<ServeFigures> figures)
      : swarm_(std::move(swarm)),
        commands_(std::move(commands)),
        addrs_(std::move(addrs)),
        source_(std::move(source)),
        blocking_(std::move(blocking)),
        budget_(std::make_shared<ServeBudget>(std::move(figures))),
        sweep_timer_(swarm_->executor()),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    // Freed room lets waiting requests go on, from a handler of their own: a charge is returned
    // inside the swarm (a response body dropped), which must not be called back into.
    budget_->on_release = [w = weak_from_this()] {
      if (auto self = w.lock()) self->schedule_pump();
    };
    asio::co_spawn(swarm_->executor(), sweep(shared_from_this()), asio::detached);
    try {
      co_await serve();
    } catch (const std::exception& e) {
      log::warn(log::kP2p, "P2P 事件循环异常结束", {{"e", e.what()}});
    }
    ended_ = true;
    sweep_timer_.cancel();
    // Waiting requests are dropped unanswered (their streams reset) as the swarm goes.
    waiting_.clear();
    turns_.clear();
    waiting_count_ = 0;
    budget_->figures->waiting.store(0, std::memory_order_relaxed);
    // Commands still queued are dropped here, outside the channel's lock: their reply senders
    // close their own channels when they go.
    commands_->close();
    for (;;) {
      std::shared_ptr<P2pCommand> left;
      commands_->try_receive(
          [&](boost::system::error_code, std::shared_ptr<P2pCommand> c) { left = std::move(c); });
      if (!left) break;
    }
    // Leaving drops the swarm (closing every connection) and the pending replies, so their callers
    // see "拉片通道关闭". Chunk reads still under way keep this object (not the connections) until
    // they finish, and drop their answers.
    ended_ = true;
    pending_.clear();
    swarm_->shutdown();
    log::debug(log::kP2p, "P2P 事件循环结束");
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // When both sides have work, the side tried first is chosen at random on every pass.
      bool events_first = rng_() & 1;
      bool did = false;
      bool closed = false;
      if (events_first) {
        did |= handle_one_event();
        did |= try_one_command(closed);
      } else {
        did |= try_one_command(closed);
        did |= handle_one_event();
      }
      if (closed) break;
      if (did) continue;
      if (!co_await wait_for_work()) break;
    }
  }

  bool try_one_command(bool& closed) {
    std::shared_ptr<P2pCommand> cmd;
    bool got = commands_->try_receive([&](boost::system::error_code ec, std::shared_ptr<P2pCommand> c) {
      if (ec)
        closed = true;
      else
        cmd = std::move(c);
    });
    if (cmd) handle_command(std::move(*cmd));
    return got;
  }

  // Waits until a swarm event is queued or a command arrives (which is then handled); false when
  // the command channel has closed.
  asio::awaitable<std::tuple<boost::system::error_code, std::shared_ptr<P2pCommand>>> receive_command() {
    co_return co_await commands_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<bool> wait_for_work() {
    auto ex = co_await asio::this_coro::executor;
    auto [order, ev_ex, cmd_ex, received] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, swarm_->wait_event(), asio::deferred),
            asio::co_spawn(ex, receive_command(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ev_ex;
    (void)cmd_ex;
    auto [cmd_ec, cmd] = std::move(received);
    // Both results are looked at: a command that arrived while the other side won is not lost.
    if (!cmd_ec && cmd) {
      handle_command(std::move(*cmd));
      co_return true;
    }
    if (cmd_ec == asio::experimental::error::channel_closed) co_return false;  // every node handle is gone
    co_return true;
  }

  void handle_command(P2pCommand cmd) {
    std::visit(
        [this](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Dial>) {
            // The p2p component is appended as given, whether or not the address has one already.
            auto target = c.addr.with_peer_id(c.peer);
            try {
              swarm_->dial(target);
              c.reply.send(std::monostate{});
            } catch (const std::exception& e) {
              c.reply.send(Error(std::string("dial 失败: ") + e.what()));
            }
          } else if constexpr (std::is_same_v<T, Request>) {
            auto sink = std::make_shared<FrameSink>();
            auto id = swarm_->send_request(c.peer, kChunkProtocolId, encode_request_frame(c.request), sink);
            pending_.insert_or_assign(id, Pending{std::move(c.reply), std::move(sink)});
          } else {
            c.reply.send(swarm_->connected_peers());
          }
        },
        cmd);
  }

  bool handle_one_event() {
    auto ev = swarm_->try_next_event();
    if (!ev) return false;
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, libp2p::event::InboundRequest>) {
            answer(std::move(e));
          } else if constexpr (std::is_same_v<T, libp2p::event::Response>) {
            auto it = pending_.find(e.id);
            if (it == pending_.end()) return;
            auto reply = std::move(it->second.reply);
            auto sink = std::move(it->second.sink);
            pending_.erase(it);
            try {
              // The bytes were decoded as they arrived; the last of them are decoded here.
              auto resp = sink->finish();
              if (resp.ok)
                reply.send(std::move(resp.data));
              else
                reply.send(Error("peer 无此分片: " + resp.error));
            } catch (const Error& err) {
              reply.send(Error("P2P 出向失败: " + err.message()));
            }
          } else if constexpr (std::is_same_v<T, libp2p::event::OutboundFailure>) {
            auto it = pending_.find(e.id);
            if (it == pending_.end()) return;
            auto reply = std::move(it->second.reply);
            pending_.erase(it);
            reply.send(Error("P2P 出向失败: " + e.reason));
          } else if constexpr (std::is_same_v<T, libp2p::event::NewListenAddr>) {
            addrs_->add(e.address);
          }
        },
        *ev);
    return true;
  }

  // A peer's chunk request that waits for room in the serving budget.
  struct Waiting {
    PeerId peer;
    libp2p::ResponseChannel channel;
    ChunkRequest request;
    std::chrono::steady_clock::time_point since;
  };

  // Answers a peer's chunk request when the serving budget has room for it, else queues it behind
  // the peer's earlier ones (see kPeerServeBudget).
  void answer(libp2p::event::InboundRequest req) {
    ChunkRequest r;
    try {
      r = decode_request_frame(std::span<const uint8_t>(req.request));
    } catch (const std::exception&) {
      return;  // an unreadable request gets no answer: dropping the channel resets the stream
    }
    Waiting w{std::move(req.peer), std::move(req.channel), std::move(r), std::chrono::steady_clock::now()};
    auto it = waiting_.find(w.peer);
    if (it == waiting_.end() && try_serve(w)) return;
    if (waiting_count_ >= kMaxWaiting || (it != waiting_.end() && it->second.size() >= kMaxWaitingPerPeer)) {
      refuse(std::move(w), "分片请求排队已满，答复本机无此分片");
      return;
    }
    if (it == waiting_.end()) {
      it = waiting_.emplace(w.peer, std::deque<Waiting>{}).first;
      turns_.push_back(w.peer);
    }
    it->second.push_back(std::move(w));
    ++waiting_count_;
    budget_->figures->waiting.store(waiting_count_, std::memory_order_relaxed);
  }

  // Serves `w` when its peer's budget and the node's have room for its largest response: at once
  // when the source can read the chunk without waiting (from memory), else from a read on the
  // blocking pool (when fewer than kMaxBlockingReads are under way). On this thread a read that
  // waits would hold up every connection's packets, acknowledgements and timers for as long as the
  // disk takes. True when `w` was dealt with (served, its read started, or its exchange gone);
  // false when it must wait, untouched.
  bool try_serve(Waiting& w) {
    if (!w.channel.is_open()) return true;
    if (!budget_->fits(w.peer, kReadCharge)) return false;
    ServeCharge charge(budget_, w.peer, kReadCharge);
    std::optional<Bytes> now;
    bool known = false;
    try {
      known = source_->read_now(w.request.release_id, w.request.index, now);
    } catch (...) {
      known = true;  // a source that fails counts as a missing chunk
      now.reset();
    }
    if (known) {
      respond(std::move(w.channel), std::move(now), std::move(charge));
      return true;
    }
    if (budget_->blocking_reads >= kMaxBlockingReads) {
      charge.drop_quietly();  // the next read to end wakes the queue
      return false;
    }
    budget_->read_started();
    asio::co_spawn(
        swarm_->executor(),
        read_then_respond(shared_from_this(), std::move(w.channel), std::move(w.request), std::move(charge)),
        asio::detached);
    return true;
  }

  static asio::awaitable<void> read_then_respond(std::shared_ptr<EventLoop> self,
                                                 libp2p::ResponseChannel channel, ChunkRequest r,
                                                 ServeCharge charge) {
    std::optional<Bytes> bytes;
    try {
      ReadChunk read{self->source_, std::move(r.release_id), r.index};
      bytes = co_await rt::spawn_blocking(self->blocking_, std::move(read));
    } catch (...) {
      // A source that fails counts as a missing chunk (not logged, as a missing file is not); the
      // node goes on serving.
      bytes.reset();
    }
    self->budget_->read_ended();
    self->respond(std::move(channel), std::move(bytes), std::move(charge));
  }

  void schedule_pump() {
    if (pump_posted_ || ended_ || waiting_count_ == 0) return;
    pump_posted_ = true;
    asio::post(swarm_->executor(), [self = shared_from_this()] {
      self->pump_posted_ = false;
      self->pump();
    });
  }

  // Waiting requests go on as far as the budget allows. Peers take turns, one request each: one
  // whose own budget is spent is passed over and the next peer's request goes; the pass ends when
  // no peer could go on (the node's budget, or the blocking pool, is full).
  void pump() {
    size_t stuck = 0;  // peers in a row that could not go on
    while (!ended_ && !turns_.empty() && stuck < turns_.size()) {
      PeerId peer = std::move(turns_.front());
      turns_.pop_front();
      auto it = waiting_.find(peer);
      if (it == waiting_.end()) continue;
      auto& q = it->second;
      bool went = false;
      while (!q.empty() && !q.front().channel.is_open()) {
        q.pop_front();  // its exchange ended while it waited
        --waiting_count_;
      }
      if (!q.empty() && try_serve(q.front())) {
        q.pop_front();
        --waiting_count_;
        went = true;
      }
      if (q.empty()) {
        waiting_.erase(it);
        stuck = 0;
        continue;
      }
      turns_.push_back(std::move(peer));
      stuck = went ? 0 : stuck + 1;
    }
    budget_->figures->waiting.store(waiting_count_, std::memory_order_relaxed);
  }

  // Once a second: a request that has waited kMaxServeWait is answered as a missing chunk, and
  // requests whose exchanges ended meanwhile leave the queues.
  static asio::awaitable<void> sweep(std::shared_ptr<EventLoop> self) {
    while (!self->ended_) {
      self->sweep_timer_.expires_after(std::chrono::seconds(1));
      co_await self->sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->ended_) break;
      self->refuse_stale();
    }
  }

  void refuse_stale() {
    if (waiting_count_ == 0) return;
    const auto cutoff = std::chrono::steady_clock::now() - kMaxServeWait;
    std::vector<Waiting> stale;
    for (auto& [peer, q] : waiting_) {
      std::erase_if(q, [&](Waiting& w) {
        if (!w.channel.is_open()) return true;
        if (w.since > cutoff) return false;
        stale.push_back(std::move(w));
        return true;
      });
    }
    size_t left = 0;
    for (auto& [peer, q] : waiting_) left += q.size();
    waiting_count_ = left;
    std::erase_if(waiting_, [](const auto& e) { return e.second.empty(); });
    std::erase_if(turns_, [this](const PeerId& p) { return waiting_.count(p) == 0; });
    budget_->figures->waiting.store(waiting_count_, std::memory_order_relaxed);
    for (auto& w : stale) refuse(std::move(w), "分片请求等待供片额度超时，答复本机无此分片");
  }

  // Answers a request that found no room as a missing chunk.
  void refuse(Waiting w, std::string_view why) {
    log::debug(log::kP2p, why, {{"peer", w.peer.to_base58()}, {"index", std::to_string(w.request.index)}});
    budget_->figures->refused.fetch_add(1, std::memory_order_relaxed);
    respond(std::move(w.channel), std::nullopt, ServeCharge{});
  }

  // Sends the chunk, or "本机无此分片" for nothing; on the swarm's strand. `charge` becomes what
  // the response holds, and goes with its body.
  void respond(libp2p::ResponseChannel channel, std::optional<Bytes> bytes, ServeCharge charge) {
    ChunkResponse resp;
    if (bytes) {
      resp.data = std::move(*bytes);
      resp.ok = true;
    } else {
      resp.error = "本机无此分片";
    }
    if (ended_ || !channel.is_open()) {
      // The loop has ended, or the exchange did (time-out, reset, peer gone): nobody to answer.
      libp2p::recycle_buffer(std::move(resp.data));
      return;
    }
    charge.lower_to(resp.ok ? response_charge(resp.data.size()) : 0);
    try {
      // The text is encoded by the swarm as the stream takes it, never whole; the chunk's pooled
      // buffer goes back to the pool, and the charge to the budget, when the exchange ends.
      auto body = std::make_unique<FrameBody>(std::move(resp), std::move(charge));
      swarm_->send_response(std::move(channel), std::move(body));
    } catch (...) {
      // Out of memory for the body: the channel is dropped unanswered, which resets the stream.
    }
  }

  std::unique_ptr<libp2p::Swarm> swarm_;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<ListenAddrs> addrs_;
  std::shared_ptr<const ChunkSource> source_;  // where peers' chunk requests are answered from
  asio::any_io_executor blocking_;             // the runtime's blocking pool, where source_ is read
  bool ended_ = false;                         // the loop has left; reads still under way drop their answers
  std::shared_ptr<ServeBudget> budget_;        // shared with the charges of responses in flight
  std::unordered_map<PeerId, std::deque<Waiting>> waiting_;  // per peer, oldest first
  std::deque<PeerId> turns_;                                 // peers with waiting requests, in turn order
  size_t waiting_count_ = 0;
  bool pump_posted_ = false;
  asio::steady_timer sweep_timer_;
  std::map<libp2p::RequestId, Pending> pending_;
  std::mt19937 rng_;
};

}  // namespace

struct NodeShared {
  asio::any_io_executor workers;  // the runtime's workers: the command and reply channels belong there
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<ListenAddrs> listen_addrs;
  PeerId peer_id;
  std::shared_ptr<ServeFigures> serve_figures;
  // The last handle gone closes the command channel, which ends the event loop.
  ~NodeShared() { commands->close(); }
};

const PeerId& P2pNode::peer_id() const {
  return shared_->peer_id;
}

namespace {

// Sends a command, waiting for room; the channel's own error when it is closed.
asio::awaitable<void> send_command(const P2pNode& node, P2pCommand cmd) {
  auto boxed = std::make_shared<P2pCommand>(std::move(cmd));
  auto [ec] = co_await node.shared().commands->async_send(boost::system::error_code{}, std::move(boxed),
                                                          asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(ec.message());
}

}  // namespace

std::shared_ptr<const ChunkSource> cache_chunk_source(app::ChunkCache cache) {
  return std::make_shared<CacheChunkSource>(std::move(cache));
}

asio::awaitable<P2pNode> start_p2p_node(rt::Executors ex, app::ChunkCache cache,
                                        const libp2p::Ed25519Keypair& keypair) {
  auto source = cache_chunk_source(std::move(cache));
  co_return co_await start_p2p_node(std::move(ex), std::move(source), keypair);
}

asio::awaitable<P2pNode> start_p2p_node(rt::Executors ex, std::shared_ptr<const ChunkSource> source,
                                        const libp2p::Ed25519Keypair& keypair) {
  libp2p::SwarmConfig cfg{keypair};
  libp2p::RequestResponseProtocol proto;
  proto.id = std::string(kChunkProtocolId);
  proto.max_request_size = kMaxRequestBytes;
  proto.max_response_size = kMaxResponseBytes;
  cfg.protocols.push_back(proto);
  cfg.log = forward_log;
  auto swarm = std::make_unique<libp2p::Swarm>(std::move(cfg), ex.network);
  try {
    swarm->listen(Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("QUIC 监听失败");
  }
  auto shared = std::make_shared<NodeShared>();
  shared->workers = ex.workers;
  shared->commands = std::make_shared<CommandChannel>(ex.workers, kCommandCapacity);
  shared->listen_addrs = std::make_shared<ListenAddrs>();
  shared->peer_id = swarm->local_peer_id();
  shared->serve_figures = std::make_shared<ServeFigures>();

  // The socket is bound already; its interface addresses are reported a moment later. Wait for
  // them (briefly) so that a seed registration made right after start carries its addresses —
  // a registration without any address could never be dialled.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 400 && swarm->listen_addresses().empty(); ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (const auto& a : swarm->listen_addresses()) shared->listen_addrs->add(a);

  // The loop runs on the swarm's own strand, on the network thread: requests, their answers and the
  // swarm's events pass between the two within that thread instead of waking another at each
  // hand-over.
  auto strand = swarm->executor();
  auto loop = std::make_shared<EventLoop>(std::move(swarm), shared->commands, shared->listen_addrs,
                                          std::move(source), ex.blocking, shared->serve_figures);
  asio::co_spawn(
      strand, [loop]() -> asio::awaitable<void> { co_await loop->run(); }, asio::detached);
  co_return P2pNode(std::move(shared));
}

asio::awaitable<std::vector<PeerId>> connected_peers(const P2pNode& node) {
  auto [ch, sender] = make_reply<std::vector<PeerId>>(node.shared().workers);
  // Commands are built as named values first: GCC 12 mishandles aggregate temporaries inside a
  // co_await expression.
  P2pCommand cmd{ConnectedPeers{std::move(sender)}};
  try {
    co_await send_command(node, std::move(cmd));
  } catch (const Error&) {
    co_return std::vector<PeerId>{};
  }
  auto [state, v] = co_await await_reply<std::vector<PeerId>>(ch, std::nullopt);
  if (state != ReplyState::value) co_return std::vector<PeerId>{};
  co_return std::get<0>(std::move(*v));
}

asio::awaitable<void> dial_peer(const P2pNode& node, Multiaddr addr, PeerId peer) {
  auto [ch, sender] = make_reply<std::monostate>(node.shared().workers);
  P2pCommand cmd{Dial{std::move(addr), std::move(peer), std::move(sender)}};
  co_await send_command(node, std::move(cmd));
  auto [state, v] = co_await await_reply<std::monostate>(ch, kDialReplyTimeout);
  if (state == ReplyState::timeout) throw Error("dial 通道超时");
  if (state == ReplyState::dropped) throw Error("事件循环关闭");
  if (auto* e = std::get_if<Error>(&*v)) throw *e;
}

asio::awaitable<std::vector<uint8_t>> fetch_chunk(const P2pNode& node, PeerId peer, std::string release_id,
                                                  uint64_t index) {
  auto [ch, sender] = make_reply<Bytes>(node.shared().workers);
  P2pCommand cmd{Request{ChunkRequest{std::move(release_id), index}, std::move(peer), std::move(sender)}};
  co_await send_command(node, std::move(cmd));
  auto [state, v] = co_await await_reply<Bytes>(ch, kFetchReplyTimeout);
  if (state == ReplyState::timeout) throw Error("P2P 拉片超时");
  if (state == ReplyState::dropped) throw Error("拉片通道关闭");
  if (auto* e = std::get_if<Error>(&*v)) throw *e;
  co_return std::get<0>(std::move(*v));
}

ServeLoad serve_load(const P2pNode& node) {
  const auto& f = *node.shared().serve_figures;
  ServeLoad l;
  l.charged_bytes = f.charged.load(std::memory_order_relaxed);
  l.peak_charged_bytes = f.peak_charged.load(std::memory_order_relaxed);
  l.blocking_reads = f.blocking_reads.load(std::memory_order_relaxed);
  l.peak_blocking_reads = f.peak_blocking_reads.load(std::memory_order_relaxed);
  l.waiting = f.waiting.load(std::memory_order_relaxed);
  l.refused_waiting = f.refused.load(std::memory_order_relaxed);
  return l;
}

bool is_fetch_timeout(const Error& e) {
  const std::string& m = e.message();
  return m == "P2P 拉片超时" || m == "P2P 出向失败: " + std::string(libp2p::kRequestTimedOut);
}

std::vector<std::string> listen_addr_strings(const P2pNode& node) {
  auto& la = *node.shared().listen_addrs;
  std::shared_lock lock(la.mu);
  std::vector<std::string> out;
  out.reserve(la.list.size());
  for (const auto& a : la.list) out.push_back(a.to_string());
  return out;
}

}  // namespace kv::p2p
