// What the WebRTC helper does with one text message that arrived on a data channel: serve a cached
// chunk in parts, download a release on request, collect and store a chunk written back by the page.
// The signalling session runs `handle_data_msg` for every data-channel text and waits for it; a
// chunk request only joins its channel's outgoing queue, which a task of that channel's own drains,
// so that no page's reading speed holds the session or another page.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "core/runtime.hpp"
#include "webrtc/data_msg.hpp"

namespace rtc {
class DataChannel;
}

namespace kv::webrtc {

// Chunk bytes handed to other peers by the helper (data-channel parts and WebSocket fallback
// frames); reported as "given" in the helper's stats.
extern std::atomic<uint64_t> served_bytes;

// Release id (a cache subdirectory name) -> the chunk indices found there, ascending. The session
// builds it at its start and shares it with the handler; both run on the session's executor.
using CachedChunks = std::map<std::string, std::vector<uint64_t>>;

using PartSlots = std::vector<std::optional<std::vector<uint8_t>>>;

namespace detail {
struct Outbox;
struct DownloadQueue;
}  // namespace detail

// Warnings about what pages send, limited per page and kind: the first few are written as they
// come; after them, at most one every few seconds, which carries the number left out since the one
// before (`suppressed`). The count left over when the page stops is written by flush(). A page
// sending junk at full speed thus costs a few log lines, not one per message.
class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kFirst = 3;
  static constexpr Clock::duration kEvery = std::chrono::seconds(5);
  // A quiet kind is forgotten after this long: its next warning is one of the first few again.
  static constexpr Clock::duration kForget = std::chrono::seconds(60);

  // Whether a warning of `kind` about `page` is written at `now`; when it is, `suppressed` is the
  // number of the same warnings left out since the last one written.
  bool admit(const std::string& page, const std::string& kind, Clock::time_point now, uint64_t& suppressed);
  struct Left {
    std::string page, kind;
    uint64_t suppressed;
  };
  // The warnings left out that are due to be reported (kEvery after the last one written).
  std::vector<Left> flush(Clock::time_point now);
  size_t size() const { return states_.size(); }

 private:
  struct State {
    uint64_t written = 0, suppressed = 0;
    Clock::time_point last{};
  };
  std::map<std::pair<std::string, std::string>, State> states_;
};

// What one page has spent of its budgets in this session (never given back while it lasts).
struct PageSpend {
  uint64_t write_back_bytes = 0;  // chunk bytes its write-backs stored
  size_t new_release_dirs = 0;    // release directories its write-backs created
};

// Chunk write-backs in progress, one per session: (release id as the page sent it, index) -> part
// slots. Bounded: see the handler for the limits on slots per entry and bytes held; when the bytes
// would go beyond the bound, the entries put least recently are dropped first.
// It also carries what the handler keeps per session about the pages (their budgets, the limited
// warnings, the downloads they asked for) and the releases whose announcement is due.
struct PendingParts {
  using Key = std::pair<std::string, uint64_t>;
  struct Entry {
    PartSlots slots;
    uint64_t last_put = 0;  // the put sequence number of the entry's latest "cache_put"
  };
  std::map<Key, Entry> entries;
  // The entries by their latest put, oldest first: the order in which they are evicted.
  std::map<uint64_t, Key> by_age;
  uint64_t next_put = 0;
  // What the entries hold against the handler's bound: the decoded bytes in all slots plus a fixed
  // charge per entry (with its key's length) and per slot, so that entries without data count too.
  uint64_t bytes_held = 0;
  // Per page (the peer id of the text's connection).
  std::map<std::string, PageSpend> pages;
  WarnLimiter warnings;
  // Write-backs are refused while the cache's file system is below its free-space reserve (one
  // warning until one is stored again).
  bool low_space_warned = false;
  // Releases stored by write-backs since the last announcement: what the next one names by room.
  std::set<std::string> changed_releases;
  // Page-requested downloads, one at a time for the session (made on first use).
  std::shared_ptr<detail::DownloadQueue> downloads;
};

// The largest chunk file the helper reads to serve: what one WebSocket fallback frame can carry
// (16 MiB, the WebSocket layer's message cap; a data channel carries any size in parts). The P2P
// node's bound is lower (a chunk response's cap), but a chunk fetched from the tracker may be larger
// than that and is still served to pages. A larger file is answered as a missing chunk.
inline constexpr uint64_t kMaxHelperChunkBytes = 16u << 20;

// The storage of served chunks (and of the fallback's frames), handed from one read to the next: a
// page asks for chunk after chunk, and a fresh buffer of a chunk's size per request costs its page
// faults (and the allocator's unmapping) every time. One per session, shared by the data-channel
// queues and the WebSocket fallback. A buffer is kept only up to kMaxKeptBytes of capacity, so that
// one large file does not stay pinned, and at most kMaxKept of them (the fallback takes two at once).
class ChunkBuffers {
 public:
  static constexpr size_t kMaxKeptBytes = 16u << 20;
  static constexpr size_t kMaxKept = 2;

  std::vector<uint8_t> take();
  void give(std::vector<uint8_t> b);

 private:
  std::mutex mu_;  // the fallback's reads hand buffers over from the blocking pool
  std::vector<std::vector<uint8_t>> kept_;
};

struct HandlerEnv;

// A cached chunk as it is, read on the blocking pool into storage from `buffers`, for a page or the
// WebSocket fallback. Whatever keeps the file from being read as one (absent, a directory, no
// permission, a special file, more than kMaxHelperChunkBytes, an allocation failure) gives nothing:
// the caller answers it as a missing chunk. Hand the bytes back to `buffers` when done.
boost::asio::awaitable<std::optional<std::vector<uint8_t>>> read_served_chunk(const HandlerEnv& env,
                                                                              std::string release_id,
                                                                              uint64_t index,
                                                                              ChunkBuffers& buffers);

// What one page may make the helper hold or wait for. A "page" is one remote peer (one peer
// connection, named by its peer id); its channels share its budget, and every page's charges also
// count against the session's total. The defaults are the product's; tests make them small.
struct DcLimits {
  // A channel whose buffered bytes do not go down for this long is given up: its queued answers
  // are dropped and it is closed. Only that page waits for it.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(10);
  // Chunk requests waiting to be served, by what they hold (their release ids plus a fixed charge
  // each, kRequestCharge): per page, room for every chunk of a large release asked at once (10,000
  // requests with release ids of up to 100 bytes); and for the whole session. Every request within
  // them is served in its turn. A page whose request goes beyond either is flooding: the channel
  // it came on is closed (with one warning) and what it had queued is dropped.
  uint64_t max_waiting_request_bytes = 2u << 20;
  uint64_t max_session_waiting_request_bytes = 32u << 20;
  // Chunk bytes read from the cache and not yet handed to the data channel, per page (all its
  // channels) and for the session. A chunk is read only once it fits (a chunk larger than the whole
  // budget is read when nothing else is held); until then that page's requests wait their turn,
  // while other pages' go on. The largest chunk served (kMaxHelperChunkBytes) fits a page's budget.
  uint64_t max_page_chunk_bytes = 16u << 20;
  uint64_t max_session_chunk_bytes = 128u << 20;
  // Bytes of small answers (end marks, progress, errors) queued on one channel; beyond it further
  // requests of that channel get no answer until it drains (one warning per such episode).
  uint64_t max_queued_text_bytes = 1u << 20;
  // Everything one session holds in PendingParts.
  uint64_t max_pending_bytes = 64u << 20;
  // Release directories that one page's write-backs may create in one session: each new one costs
  // a re-announcement to the room, so a page cannot make the helper create and announce without
  // end. Per page, so that one page spending it refuses no other page's.
  size_t max_new_release_dirs = 64;
  // Chunk bytes that one page's write-backs may store in one session (written into an existing
  // release or a new one alike); beyond it that page's write-backs are dropped.
  uint64_t max_write_back_bytes = 256u << 20;
  // The free space write-backs leave on the cache's file system: the smaller of these two (5% of a
  // large disk would be far more than needed, 512 MiB more than a small one holds). Below it
  // write-backs are refused; looked at once per stored chunk.
  uint64_t min_free_bytes = 512u << 20;
  unsigned min_free_percent = 5;
  // Page-requested downloads run one at a time, beside the session (never holding it); each page
  // has at most one waiting or running, and at most this many wait for the session's turn.
  size_t max_waiting_downloads = 8;
};

// What a waiting chunk request is charged against the request budgets besides its release id: its
// place in the queue (the request, its id's buffer, the queue's bookkeeping).
inline constexpr uint64_t kRequestCharge = 96;

// Data channels one peer connection may have open at once. A page opens one; a few more are
// allowed. A channel beyond it is closed as soon as it arrives, with one warning per connection:
// each channel costs webrtcbin a streaming thread and the helper a queue.
inline constexpr size_t kMaxChannelsPerConnection = 4;
// Channels one peer connection may open over its life. webrtcbin 1.22 keeps every closed channel's
// streaming thread until the connection stops, so a page that opens and closes channel after
// channel has its connection released past this (it may connect again).
inline constexpr size_t kMaxChannelsOpenedPerConnection = 16;

// Admits the channels that the remote side of one connection opens, at most
// kMaxChannelsPerConnection open at a time (a channel counts until its on_close). Set as the
// channel's on_close; the first refusal of a connection warns, later ones are silent. A closed
// channel still costs webrtcbin 1.22 its streaming thread until the connection stops, so a page
// that goes on opening channels (as many refused as the limit, or more than
// kMaxChannelsOpenedPerConnection in all) has its connection released, once.
class ChannelGate {
 public:
  enum class Verdict {
    admitted,  // the channel may be used
    refused,   // closed for being one too many
    too_many,  // closed, and the connection should go: the page keeps opening channels
  };
  explicit ChannelGate(std::string peer_id, size_t limit = kMaxChannelsPerConnection,
                       size_t max_opened = kMaxChannelsOpenedPerConnection)
      : state_(std::make_shared<State>(std::move(peer_id), limit, max_opened)) {}
  Verdict admit(const std::shared_ptr<rtc::DataChannel>& channel) const;

 private:
  struct State {
    State(std::string p, size_t l, size_t m) : peer_id(std::move(p)), limit(l), max_opened(m) {}
    std::mutex mu;  // the channels' callbacks may run on several threads of the executor
    std::string peer_id;
    size_t limit;
    size_t max_opened;
    size_t open = 0;
    size_t refused = 0;
    size_t opened = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// What the handler needs from the process: executors, the chunk cache, the downloads directory,
// the Ctrl-C flag (a page-requested download is abandoned once it is set) and the bounds.
struct HandlerEnv {
  rt::Executors ex;
  app::ChunkCache cache;
  std::filesystem::path downloads_dir;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  DcLimits limits = {};
};

namespace detail {
struct Outbox;
struct ServeBudget;
struct PageBudget;
}  // namespace detail

// What the serving path holds at a moment, and the most it ever held (for tests and benchmarks).
struct ServeStats {
  size_t queues = 0;                   // channels' queues kept
  uint64_t chunk_bytes = 0;            // chunk bytes held, all pages
  uint64_t peak_chunk_bytes = 0;       // the most ever held, all pages
  uint64_t peak_page_chunk_bytes = 0;  // the most one page ever held
  uint64_t request_bytes = 0;          // charges of the waiting requests, all pages
};

// The outgoing queues of a session's data channels, one per channel, each drained by a task of its
// own on the session's executor, and the budgets (per page and for the session) that they charge.
// Dropping (or closing) this ends every task at its next step.
class Outboxes {
 public:
  explicit Outboxes(std::shared_ptr<ChunkBuffers> buffers);
  ~Outboxes();
  Outboxes(const Outboxes&) = delete;
  Outboxes& operator=(const Outboxes&) = delete;

  // Ends every queue: what is queued is dropped without a word (the session is over).
  void close_all();

  // The queue of `channel`, made on first use; its task runs on `executor` (the session's).
  // `peer_id` names the page: its queues share that page's budget and its warnings name it.
  std::shared_ptr<detail::Outbox> of(const std::shared_ptr<rtc::DataChannel>& channel, const HandlerEnv& env,
                                     boost::asio::any_io_executor executor, const std::string& peer_id);
  const std::shared_ptr<ChunkBuffers>& buffers() const { return buffers_; }
  ServeStats stats() const;

 private:
  // Forgets the queues of channels that are over and have nothing left to do.
  void prune();

  std::shared_ptr<ChunkBuffers> buffers_;
  std::shared_ptr<detail::ServeBudget> budget_;
  std::map<const rtc::DataChannel*, std::shared_ptr<detail::Outbox>> boxes_;
};

// Puts one message on the channel as text ("DataChannel 发送失败" with the stack's error as its
// cause). Never waits: the message joins the channel's buffer.
void send_data_msg(const std::shared_ptr<rtc::DataChannel>& channel, const DataMsg& msg);

// Handles one received text. Every failure is logged, answered or dropped inside. `cache_updated`
// is called after a written-back chunk was stored (the session then re-announces its capability).
// Answers go out through the channel's queue in `outboxes`; must run on the session's executor.
// `peer_id` is the page whose connection the channel belongs to (named in the queue's warnings).
boost::asio::awaitable<void> handle_data_msg(std::string text, std::shared_ptr<rtc::DataChannel> channel,
                                             std::shared_ptr<PendingParts> pending,
                                             std::shared_ptr<CachedChunks> cached,
                                             std::function<void()> cache_updated, const HandlerEnv& env,
                                             std::shared_ptr<Outboxes> outboxes, std::string peer_id = {});

// The session is ending: a page-requested download under way is cancelled (its page told why) and
// those waiting are dropped; waits at most a moment for the page's answer to leave. On the
// session's executor.
boost::asio::awaitable<void> end_page_downloads(std::shared_ptr<PendingParts> pending);

// Page-requested downloads still running, abandoned ones included (an abandoned download goes on
// to the end of the step it is in, on the workers). Waits up to `limit` for none to be left, so
// that none is still at work while the process exits; true when none is.
bool wait_for_page_downloads(std::chrono::milliseconds limit);

// Writes the counts of limited warnings that are due (the session calls it on every tick).
void flush_handler_warnings(PendingParts& pending);

}  // namespace kv::webrtc
