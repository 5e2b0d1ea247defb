// The helper's side of the data channel: cached chunks served in parts, page-requested downloads,
// chunks written back by the page. Every request is answered on the channel it came on, in the
// order the requests came; the only channel this code closes is one that stopped taking data.
//
// Serving goes through a queue per channel (detail::Outbox) drained by a task of that channel's
// own: the session hands a chunk request over and goes on at once, and a page that reads slowly,
// or not at all, only ever waits for itself. The other requests are handled in the session's task,
// one at a time, as before.
#include "webrtc/dc_handler.hpp"

#include <rtc/webrtc.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "appdata/config.hpp"
#include "appdata/identity.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/flow.hpp"
#include "p2p/chunk_protocol.hpp"
#include "p2p/node.hpp"
#include "tracker/http_client.hpp"
#include "tracker/tracker.hpp"

namespace kv::webrtc {

std::atomic<uint64_t> served_bytes{0};

namespace asio = boost::asio;
using asio::awaitable;
using log::kWebrtc;

namespace detail {

// What one page's channels hold together: the requests they have waiting and the chunk bytes read
// for them and not yet handed to their channels.
struct PageBudget {
  explicit PageBudget(std::string peer) : peer_id(std::move(peer)) {}
  std::string peer_id;
  uint64_t request_bytes = 0;
  uint64_t chunk_bytes = 0;
};

// A drain task waiting until its chunk fits its page's and the session's budgets. Granted (and
// charged) by ServeBudget::grant_waiting, which cancels `wake`.
struct ChunkWait {
  ChunkWait(boost::asio::any_io_executor ex, uint64_t b, std::shared_ptr<PageBudget> p)
      : wake(std::move(ex), boost::asio::steady_timer::time_point::max()), bytes(b), page(std::move(p)) {}
  boost::asio::steady_timer wake;
  uint64_t bytes;
  std::shared_ptr<PageBudget> page;
  bool granted = false;
};

// The session's totals, and the chunks waiting for room, in the order they asked. Lives on the
// session's executor.
struct ServeBudget {
  DcLimits limits;  // the session's (from the handler's environment)
  uint64_t request_bytes = 0;
  uint64_t chunk_bytes = 0;
  uint64_t peak_chunk_bytes = 0;
  uint64_t peak_page_chunk_bytes = 0;
  std::list<std::shared_ptr<ChunkWait>> waiting;
  std::map<std::string, std::weak_ptr<PageBudget>> pages;

  std::shared_ptr<PageBudget> page(const std::string& peer_id) {
    std::erase_if(pages, [](const auto& e) { return e.second.expired(); });
    auto& weak = pages[peer_id];
    auto p = weak.lock();
    if (!p) {
      p = std::make_shared<PageBudget>(peer_id);
      weak = p;
    }
    return p;
  }

  // Grants waiting chunks in their order. One held back by its own page's budget does not hold
  // the others (that page waits for itself); one held back by the session's total stops the walk,
  // so that a large chunk is not overtaken for ever by small ones. A chunk larger than a whole
  // budget fits once nothing is held against that budget.
  void grant_waiting() {
    for (auto it = waiting.begin(); it != waiting.end();) {
      ChunkWait& w = **it;
      const bool session_fits = chunk_bytes == 0 || chunk_bytes + w.bytes <= limits.max_session_chunk_bytes;
      if (!session_fits) break;
      const bool page_fits =
          w.page->chunk_bytes == 0 || w.page->chunk_bytes + w.bytes <= limits.max_page_chunk_bytes;
      if (!page_fits) {
        ++it;
        continue;
      }
      charge(*w.page, w.bytes);
      w.granted = true;
      w.wake.cancel();
      it = waiting.erase(it);
    }
  }
  void charge(PageBudget& p, uint64_t bytes) {
    p.chunk_bytes += bytes;
    chunk_bytes += bytes;
    peak_chunk_bytes = std::max(peak_chunk_bytes, chunk_bytes);
    peak_page_chunk_bytes = std::max(peak_page_chunk_bytes, p.chunk_bytes);
  }
  void release(PageBudget& p, uint64_t bytes) {
    p.chunk_bytes -= bytes;
    chunk_bytes -= bytes;
    if (!waiting.empty()) grant_waiting();
  }
};

// One channel's outgoing queue. Lives on the session's executor: the handler fills it, the drain
// task empties it, nothing else touches it.
struct Outbox {
  // A chunk request waiting to be served, or a ready message (end marks of refused requests, a
  // download's progress, done and error), kept in the order they must leave.
  struct Item {
    std::optional<DataMsg::ChunkRequest> request;
    std::string text;
  };

  Outbox(std::shared_ptr<rtc::DataChannel> c, HandlerEnv e, std::shared_ptr<ChunkBuffers> b,
         boost::asio::any_io_executor x, std::shared_ptr<ServeBudget> s, std::shared_ptr<PageBudget> p)
      : channel(std::move(c)),
        env(std::move(e)),
        buffers(std::move(b)),
        executor(std::move(x)),
        budget(std::move(s)),
        page(std::move(p)),
        peer_id(page->peer_id) {}

  std::shared_ptr<rtc::DataChannel> channel;
  HandlerEnv env;  // a copy: the task may outlive the handler invocation that started it
  std::shared_ptr<ChunkBuffers> buffers;
  boost::asio::any_io_executor executor;  // the session's: the drain task runs there
  std::shared_ptr<ServeBudget> budget;    // the session's totals
  std::shared_ptr<PageBudget> page;       // shared by the page's channels
  std::string peer_id;                    // the page whose connection the channel is (for warnings)
  std::deque<Item> items;
  uint64_t request_bytes = 0;       // what this queue's waiting requests are charged
  uint64_t text_bytes = 0;          // bytes of the ready messages among `items`
  std::shared_ptr<ChunkWait> wait;  // the drain task's wait for room, while it waits
  bool running = false;             // a drain task is under way
  bool closed = false;              // the session is over: the task ends at its next step
  bool dead = false;                // the channel stalled, closed or flooded: nothing more is sent
  bool overflow_warned = false;     // one warning per episode of a full queue
  bool oversize_warned = false;     // one warning per channel for answers too large to send

  // Drops everything queued, giving its charges back. The number of chunk requests dropped.
  size_t clear() {
    size_t requests = 0;
    for (const Item& item : items) requests += item.request.has_value();
    items.clear();
    page->request_bytes -= request_bytes;
    budget->request_bytes -= request_bytes;
    request_bytes = 0;
    text_bytes = 0;
    if (wait) {
      std::erase(budget->waiting, wait);
      wait->wake.cancel();
      wait.reset();
    }
    return requests;
  }
};

}  // namespace detail

using detail::Outbox;

namespace {

// A served chunk goes out in parts of this many bytes: 4096 base64 characters plus the JSON
// around them keep each message far below the 64 KiB a data channel carries (RFC 8841 section 6).
constexpr size_t kPartSize = 3072;

// The drain task sends while the channel's buffered amount is below the high mark; above it, the
// next send waits until the amount falls below the low mark (or the stall limit gives the channel
// up). The gap between the marks keeps the channel busy while it drains; the high mark bounds what
// one channel holds in the stack's buffer.
constexpr uint64_t kSendHighMark = 1u << 20;   // 1 MiB
constexpr uint64_t kSendLowMark = 256u << 10;  // 256 KiB

// Bounds on what a page can make the helper hold for write-backs (a page is not trusted):
// - slots: no chunk is larger than a chunk response may be (10 MiB), so no chunk has more parts
//   than that size in served parts; a "cache_put" whose `total` asks for more is dropped like a
//   part beyond the slots, before anything is allocated (a `total` of 2^64 - 1 must neither fail
//   nor allocate);
// - bytes: everything one session holds in PendingParts, decoded bytes and bookkeeping alike, is
//   at most DcLimits::max_pending_bytes; a put that would go beyond it first drops the entries put
//   least recently (abandoned write-backs), so that one page's leftovers do not refuse another
//   page's write-back. Entries without data (a `total` only, empty parts) are charged for their
//   key and slots, so that many puts for distinct keys are bounded as well.
constexpr uint64_t kMaxPartsPerChunk = (p2p::kMaxResponseBytes + kPartSize - 1) / kPartSize;
// What one entry costs besides its key's bytes and its slots: a map node with its key and vector,
// and its node in the age index.
constexpr uint64_t kEntryOverhead = 192;
// What one slot costs before it holds any bytes.
constexpr uint64_t kSlotCost = sizeof(std::optional<std::vector<uint8_t>>);

// A page-requested download is looked in on this often for the Ctrl-C flag.
constexpr std::chrono::milliseconds kStopCheck{200};
// How long the error of an abandoned download is given to leave before the session goes on to end.
constexpr std::chrono::milliseconds kFarewell{50};

std::string num(uint64_t v) {
  return std::to_string(v);
}

// The display text of what was thrown: for an error with context, its outermost message.
std::string display_text(std::exception_ptr ep) {
  return to_error(ep).message();
}

// What an entry of PendingParts costs against the bound.
uint64_t entry_cost(const std::string& release_id, const PartSlots& slots) {
  uint64_t cost = kEntryOverhead + release_id.size() + slots.size() * kSlotCost;
  for (const auto& slot : slots)
    if (slot) cost += slot->size();
  return cost;
}

// Whether a warning `text` about what `peer_id` sent is written now (WarnLimiter, per page and
// kind); when it is, the number of the same warnings left out since the last one, which the
// warning carries as `suppressed` after `peer_id`.
std::optional<std::string> admit_warning(PendingParts& pending, const std::string& peer_id,
                                         const std::string& text) {
  uint64_t suppressed = 0;
  if (!pending.warnings.admit(peer_id, text, WarnLimiter::Clock::now(), suppressed)) return std::nullopt;
  return num(suppressed);
}

// ---- the per-channel queue ----

// The outcome of one paced send: nothing, or the display text of the failure. A failed send means
// the channel is lost: it stalled, or it is closed or closing (the stack may still call it open
// for a moment). Messages too large for a data channel never reach the stack (see send_paced).
using Sent = std::optional<std::string>;

// What one waiting chunk request is charged against the request budgets.
uint64_t request_cost(const DataMsg::ChunkRequest& req) {
  return kRequestCharge + req.release_id.size();
}

// The channel made no progress for the stall limit, was lost, or its page flooded it: whatever is
// queued for it is dropped and the channel is closed, so that the page learns it too. Returns the
// number of chunk requests that were still waiting.
size_t give_up(Outbox& box) {
  box.dead = true;
  const size_t dropped = box.clear();
  try {
    box.channel->close();
  } catch (const std::exception&) {
  }
  return dropped;
}

// The one warning of a chunk whose answer did not (fully) go out because its channel was lost,
// with the number of requests that were waiting behind it and are dropped with it.
void warn_chunk_dropped(const Outbox& box, const std::string& e, size_t dropped) {
  log::warn(kWebrtc, "ChunkEnd 发送失败", {{"e", e}, {"peer_id", box.peer_id}, {"dropped", num(dropped)}});
}

// Sends one text, waiting first while the channel holds more than the high mark. A text larger than
// a data-channel message may be is not sent at all (the stack would refuse it, and webrtcbin would
// close the channel): it is dropped with one warning per channel, and the channel goes on.
// `oversize` tells the caller so.
awaitable<Sent> send_paced(Outbox& box, const std::string& text, bool* oversize = nullptr) {
  if (text.size() > rtc::max_message_size) {
    if (!box.oversize_warned)
      log::warn(
          kWebrtc, "DataChannel 应答超出消息上限，丢弃",
          {{"peer_id", box.peer_id}, {"bytes", num(text.size())}, {"limit", num(rtc::max_message_size)}});
    box.oversize_warned = true;
    if (oversize) *oversize = true;
    co_return std::nullopt;
  }
  rtc::DataChannel& ch = *box.channel;
  Sent failure;
  try {
    if (ch.buffered_amount() > kSendHighMark)
      co_await ch.wait_buffered_below(kSendLowMark, box.env.limits.stall_limit);
    ch.send_text(text);
  } catch (...) {
    failure = to_error(std::current_exception()).context("DataChannel 发送失败").message();
  }
  co_return failure;
}

// The size of the chunk file, looked at before the chunk is read so that its bytes can be charged
// first; nothing when it is no file the read would take (the read then answers it missing).
awaitable<std::optional<uint64_t>> chunk_file_size(const Outbox& box, const DataMsg::ChunkRequest& req) {
  auto look = [cache = box.env.cache, release_id = req.release_id,
               index = req.index]() -> std::optional<uint64_t> {
    std::error_code ec;
    const auto path = cache.chunk_cache_path(release_id, index);
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxHelperChunkBytes) return std::nullopt;
    return size;
  };
  try {
    co_return co_await rt::spawn_blocking(box.env.ex.blocking, std::move(look));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Waits until `bytes` fit the page's and the session's chunk budgets, and charges them. False when
// the queue ended meanwhile (nothing is charged then).
awaitable<bool> reserve_chunk_bytes(Outbox& box, uint64_t bytes) {
  detail::ServeBudget& budget = *box.budget;
  auto wait = std::make_shared<detail::ChunkWait>(box.executor, bytes, box.page);
  budget.waiting.push_back(wait);
  budget.grant_waiting();
  if (!wait->granted) box.wait = wait;
  while (!wait->granted && !box.closed && !box.dead)
    co_await wait->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (box.wait == wait) box.wait.reset();
  if (wait->granted && (box.closed || box.dead)) {
    budget.release(*box.page, bytes);
    co_return false;
  }
  co_return wait->granted;
}

awaitable<void> serve_chunk(Outbox& box, const DataMsg::ChunkRequest& req) {
  // The chunk's bytes are charged to its page and the session before they are read; a page past
  // its budget waits here for its own chunks to go out.
  std::optional<uint64_t> size = co_await chunk_file_size(box, req);
  if (box.closed || box.dead) co_return;
  uint64_t charged = 0;
  std::optional<std::vector<uint8_t>> bytes;
  if (size) {
    if (!co_await reserve_chunk_bytes(box, *size)) co_return;
    charged = *size;
    // The bytes as they are: the page checks them against its manifest itself.
    bytes = co_await read_served_chunk(box.env, req.release_id, req.index, *box.buffers);
    // A file replaced meanwhile by a larger one is charged what it holds.
    if (bytes && bytes->size() > charged) {
      box.budget->charge(*box.page, bytes->size() - charged);
      charged = bytes->size();
    }
  }
  // Hands the chunk's storage back and its bytes off the budgets (once).
  auto done_with_bytes = [&] {
    if (bytes) box.buffers->give(std::move(*bytes));
    bytes.reset();
    if (charged > 0) box.budget->release(*box.page, std::exchange(charged, 0));
  };
  if (box.closed) {
    done_with_bytes();
    co_return;
  }
  if (box.dead) {
    done_with_bytes();
    co_return;
  }
  if (!bytes) {
    done_with_bytes();
    log::debug(kWebrtc, "DataChannel 供片(缺片)",
               {{"release_id", req.release_id}, {"index", num(req.index)}, {"ok", "false"}});
    const std::string end = serialize_data_msg(DataMsg::ChunkEnd{req.release_id, req.index, false});
    Sent failure = co_await send_paced(box, end);  // dropped without an event
    if (failure && !box.closed && !box.dead) give_up(box);
    co_return;
  }

  const uint64_t total = (bytes->size() + kPartSize - 1) / kPartSize;
  log::debug(kWebrtc, "DataChannel 供片(分块)",
             {{"release_id", req.release_id}, {"index", num(req.index)}, {"total", num(total)}});
  for (uint64_t i = 0; i < total; ++i) {
    const size_t from = static_cast<size_t>(i) * kPartSize;
    const size_t len = std::min(kPartSize, bytes->size() - from);
    const std::string part = serialize_data_msg(DataMsg::ChunkPart{
        req.release_id, req.index, i, total, base64::encode(std::span(bytes->data() + from, len))});
    bool oversize = false;
    Sent failure = co_await send_paced(box, part, &oversize);
    if (box.closed) {
      done_with_bytes();
      co_return;
    }
    if (oversize) break;  // every part of this chunk is as large: none can go out
    if (failure) {
      done_with_bytes();
      if (box.dead) co_return;
      // One warning for the rest of this chunk, not one per part that can no longer go out.
      log::warn(kWebrtc, "ChunkPart 发送失败", {{"e", *failure}, {"part", num(i)}, {"peer_id", box.peer_id}});
      if (size_t dropped = give_up(box)) warn_chunk_dropped(box, *failure, dropped);
      co_return;
    }
    served_bytes.fetch_add(len, std::memory_order_relaxed);
  }
  done_with_bytes();

  const std::string end = serialize_data_msg(DataMsg::ChunkEnd{req.release_id, req.index, true});
  bool oversize = false;
  Sent failure = co_await send_paced(box, end, &oversize);
  if (box.closed || box.dead || oversize) co_return;
  if (failure) {
    const size_t dropped = give_up(box);
    warn_chunk_dropped(box, *failure, dropped);
  } else {
    log::debug(kWebrtc, "ChunkEnd 已发送", {{"release_id", req.release_id}, {"index", num(req.index)}});
  }
}

// Empties the queue, in order, then ends (the next item starts a new task). Never throws.
awaitable<void> drain(std::shared_ptr<Outbox> box) {
  try {
    while (!box->closed && !box->dead && !box->items.empty()) {
      Outbox::Item item = std::move(box->items.front());
      box->items.pop_front();
      if (item.request) {
        const uint64_t cost = request_cost(*item.request);
        box->request_bytes -= cost;
        box->page->request_bytes -= cost;
        box->budget->request_bytes -= cost;
        co_await serve_chunk(*box, *item.request);
      } else {
        box->text_bytes -= item.text.size();
        // A progress, done or error message: a failure is dropped without an event.
        Sent failure = co_await send_paced(*box, item.text);
        if (failure && !box->closed && !box->dead) give_up(*box);
      }
    }
  } catch (...) {
    // Nothing above throws; a task must not end the process whatever happens.
  }
  box->running = false;
  if (box->items.empty()) box->overflow_warned = false;
}

void start_drain(const std::shared_ptr<Outbox>& box) {
  if (box->running || box->closed || box->dead || box->items.empty()) return;
  box->running = true;
  asio::co_spawn(box->executor, drain(box), asio::detached);
}

// Queues a ready message behind everything queued before it. Beyond the channel's text bound the
// message is dropped (the page is flooding and not reading; the stall limit will end it).
void push_text(const std::shared_ptr<Outbox>& box, const DataMsg& msg) {
  if (box->dead || box->closed) return;
  std::string text = serialize_data_msg(msg);
  if (box->text_bytes + text.size() > box->env.limits.max_queued_text_bytes) {
    if (!box->overflow_warned)
      log::warn(kWebrtc, "DataChannel 发送队列已满，丢弃应答",
                {{"bytes", num(box->text_bytes)}, {"peer_id", box->peer_id}});
    box->overflow_warned = true;
    return;
  }
  box->text_bytes += text.size();
  box->items.push_back(Outbox::Item{std::nullopt, std::move(text)});
  start_drain(box);
}

// A chunk request joins its channel's queue; the handler goes on at once. Every request within the
// page's and the session's request budgets is served in its turn; one beyond them means the page
// floods: its channel is closed with one warning and what it had queued goes.
void enqueue_request(const std::shared_ptr<Outbox>& box, const DataMsg::ChunkRequest& req) {
  // A request that arrives on a channel already given up is dropped: the warning was given.
  if (box->closed || box->dead) return;
  const uint64_t cost = request_cost(req);
  const DcLimits& limits = box->env.limits;
  const bool page_full = box->page->request_bytes + cost > limits.max_waiting_request_bytes;
  const bool session_full = box->budget->request_bytes + cost > limits.max_session_waiting_request_bytes;
  if (page_full) {
    const uint64_t held = box->page->request_bytes;
    const size_t dropped = give_up(*box);
    log::warn(kWebrtc, "DataChannel 请求积压超出上限，关闭通道",
              {{"peer_id", box->peer_id},
               {"bytes", num(held)},
               {"limit", num(limits.max_waiting_request_bytes)},
               {"dropped", num(dropped)}});
    return;
  }
  if (session_full) {
    // The pages together hold the session's total, each within its own share: this page floods
    // nothing, so its channel stays; the request is refused in its place among the answers, as a
    // chunk the helper cannot serve now, and the page may ask again.
    log::debug(kWebrtc, "DataChannel 供片排队已满",
               {{"peer_id", box->peer_id},
                {"release_id", req.release_id},
                {"index", num(req.index)},
                {"limit", num(limits.max_session_waiting_request_bytes)}});
    push_text(box, DataMsg{DataMsg::ChunkEnd{req.release_id, req.index, false}});
    return;
  }
  box->request_bytes += cost;
  box->page->request_bytes += cost;
  box->budget->request_bytes += cost;
  box->items.push_back(Outbox::Item{req, {}});
  start_drain(box);
}

// ---- page-requested downloads ----

// The device identity and its configuration, read together from the data directory.
struct DeviceSetup {
  std::optional<app::DeviceIdentity> identity;
  app::Config config;
};

awaitable<p2p::P2pNode> start_node(const HandlerEnv& env, const libp2p::Ed25519Keypair& keypair) {
  try {
    co_return co_await p2p::start_p2p_node(env.ex, env.cache, keypair);
  } catch (...) {
    throw to_error(std::current_exception()).context("启动 P2P 节点失败");
  }
}

// The link between a download and the handler that waits for it. The download runs on the workers
// and may outlive the handler (and the session's executor, after Ctrl-C): it reaches the session's
// executor only through `post`, which does nothing once the handler gave up on it.
struct DownloadLink {
  explicit DownloadLink(asio::any_io_executor ex) : session_ex(std::move(ex)) {}
  // Runs `fn` on the session's executor unless the handler abandoned the download.
  void post(std::function<void()> fn) {
    std::lock_guard l(mu);
    if (!abandoned) asio::post(session_ex, std::move(fn));
  }
  void abandon() {
    std::lock_guard l(mu);
    abandoned = true;
  }
  std::mutex mu;
  bool abandoned = false;
  asio::any_io_executor session_ex;
  asio::cancellation_signal cancel;  // emitted on the download's strand only
};

// What the waiting handler sees; touched on the session's executor only.
struct DownloadWait {
  explicit DownloadWait(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;  // cancelled when the download has ended
  bool finished = false;
};

// The download itself, on a strand of the workers so that it can be abandoned: `send` hands each
// message over to the session's executor. Everything it uses is its own (copies), since the
// handler may return before it ends.
std::atomic<size_t> g_page_downloads{0};

// Counts a running page download for wait_for_page_downloads.
struct PageDownloadCount {
  PageDownloadCount() { g_page_downloads.fetch_add(1); }
  ~PageDownloadCount() { g_page_downloads.fetch_sub(1); }
  PageDownloadCount(const PageDownloadCount&) = delete;
  PageDownloadCount& operator=(const PageDownloadCount&) = delete;
};

awaitable<void> run_download(DataMsg::Download req, HandlerEnv env, std::function<void(DataMsg)> send) {
  const PageDownloadCount counted;
  std::optional<Error> failure;
  try {
    // The device's own identity (the helper's room suffix plays no part in it) and its config.
    auto load = [] {
      DeviceSetup setup;
      setup.identity = app::load_or_create_identity();
      setup.config = app::load_config(setup.identity->device_id);
      return setup;
    };
    // An abandoned download (Ctrl-C, its page gone, the session's end) goes no further than the
    // step it was in: the steps before the tracker's first request take no cancellation, and a
    // download that went on after its process began to exit would use what the exit has freed.
    const auto abandoned = []() -> awaitable<bool> {
      auto state = co_await asio::this_coro::cancellation_state;
      co_return state.cancelled() != asio::cancellation_type::none;
    };
    DeviceSetup setup = co_await rt::spawn_blocking(env.ex.blocking, std::move(load));
    if (co_await abandoned()) co_return;
    // A node of this request's own: it ends with the download.
    p2p::P2pNode node = co_await start_node(env, setup.identity->keypair);
    if (co_await abandoned()) co_return;
    const tracker::HttpClient http = tracker::build_http_client();
    tracker::TrackerClient tc{setup.config, http};
    tracker::ManifestReply reply = co_await tracker::fetch_manifest(tc, req.release_id);
    const tracker::Manifest& manifest = reply.manifest;
    const uint64_t total = manifest.chunks.size();

    send(DataMsg::Progress{req.release_id, 0, total});
    // No store: nothing of a page-requested download is recorded locally.
    const std::filesystem::path path = co_await dl::download_release(
        env.ex, env.cache, env.downloads_dir, node, tc, manifest, reply.watermark, nullptr);
    try {
      co_await dl::register_as_seed(env.cache, node, tc, manifest);
    } catch (const std::exception&) {
      // The download stands whether or not the tracker took the registration.
    }
    send(DataMsg::Progress{req.release_id, total, total});
    send(DataMsg::Done{req.release_id, text::utf8_lossy(path.native())});
  } catch (...) {
    failure = to_error(std::current_exception());
  }
  // The operations that failed have logged what they had to; the page gets the whole chain.
  if (failure) send(DataMsg::Error{failure->one_line()});
}

}  // namespace

namespace detail {

// The session's page-requested downloads: they run one at a time (as a download holding the
// session did), on a task of their own beside the session, so that a download never holds up the
// session or another page. Touched on the session's executor only.
struct DownloadQueue {
  struct Waiting {
    DataMsg::Download request;
    std::string peer_id;
    std::weak_ptr<Outbox> box;  // its answers go there; the channel belongs to the session
  };
  std::deque<Waiting> waiting;
  std::set<std::string> pages;         // pages with a download waiting or running
  bool running = false;                // the task is under way
  bool ending = false;                 // the session is ending: the download under way is given up
  std::function<void()> wake_current;  // wakes the wait for the download under way
};

}  // namespace detail

namespace {

// Runs the download and waits for it, looking at the Ctrl-C flag (and whether the session is
// ending) every 200 ms. Once either is seen, the download is cancelled and left to unwind on its
// own: what it cached stays, the bundle appears in downloads/ only as a whole (its temporary is
// removed on every other way out), and the page gets an error at once.
awaitable<void> download(const DataMsg::Download& req, const std::shared_ptr<Outbox>& box,
                         const HandlerEnv& env, detail::DownloadQueue& queue) {
  auto session_ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<DownloadLink>(session_ex);
  auto wait = std::make_shared<DownloadWait>(session_ex);
  // Weak as well: the queue holds the channel, which belongs to the session.
  auto send = [link, weak_box = std::weak_ptr<Outbox>(box)](DataMsg msg) {
    link->post([weak_box, msg = std::move(msg)] {
      if (auto b = weak_box.lock()) push_text(b, msg);
    });
  };
  // Weak: an abandoned download must not keep the session's timer (and with it the session's
  // executor) alive.
  auto finished = [link, weak = std::weak_ptr<DownloadWait>(wait)](std::exception_ptr) {
    link->post([weak] {
      if (auto w = weak.lock()) {
        w->finished = true;
        w->wake.cancel();
      }
    });
  };
  queue.wake_current = [weak = std::weak_ptr<DownloadWait>(wait)] {
    if (auto w = weak.lock()) w->wake.cancel();
  };
  auto strand = asio::make_strand(env.ex.workers);
  asio::co_spawn(strand, run_download(req, env, std::move(send)),
                 asio::bind_cancellation_slot(link->cancel.slot(), std::move(finished)));

  while (!wait->finished) {
    const bool stopping = env.stop_flag && env.stop_flag->load();
    if (!stopping && !queue.ending && (box->dead || box->closed || !box->channel->is_open())) {
      // The page that asked is gone: nobody would get the result, and the session's one download
      // place would be spent for nobody. What the download cached stays.
      log::debug(kWebrtc, "页面已离开，放弃其下载",
                 {{"release_id", req.release_id}, {"peer_id", box->peer_id}});
      link->abandon();
      asio::post(strand, [link] { link->cancel.emit(asio::cancellation_type::terminal); });
      break;
    }
    if (stopping || queue.ending) {
      link->abandon();
      asio::post(strand, [link] { link->cancel.emit(asio::cancellation_type::terminal); });
      // Sent now rather than queued when nothing is ahead of it, and given a moment to leave: the
      // session ends right after, and with it the connection.
      const DataMsg error =
          DataMsg::Error{stopping ? "下载已取消: helper 正在退出" : "下载已取消: 信令会话已结束"};
      if (box->items.empty() && !box->running && !box->dead && !box->closed) {
        try {
          send_data_msg(box->channel, error);
          co_await box->channel->wait_buffered_below(1, kFarewell);
        } catch (const std::exception&) {
        }
        wait->wake.expires_after(kFarewell);
        co_await wait->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        push_text(box, error);
      }
      break;
    }
    wait->wake.expires_after(kStopCheck);
    co_await wait->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  queue.wake_current = nullptr;
}

// The session's download task: the waiting downloads in order, one at a time, until none is left
// or the session ends. Never throws.
awaitable<void> run_downloads(std::shared_ptr<detail::DownloadQueue> queue, HandlerEnv env) {
  while (!queue->ending && !queue->waiting.empty()) {
    detail::DownloadQueue::Waiting next = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    try {
      // A page that went away while its download waited gets none.
      if (auto box = next.box.lock(); box && !box->closed && !box->dead && box->channel->is_open())
        co_await download(next.request, box, env, *queue);
    } catch (...) {
      // Nothing above throws; the task must not end the process whatever happens.
    }
    queue->pages.erase(next.peer_id);
  }
  queue->running = false;
  if (queue->ending) {
    queue->waiting.clear();
    queue->pages.clear();
  }
}

// A "download": queued for the session's download task, unless the page has one waiting or
// running already, or the session's queue is full; either is answered with an error at once.
void request_download(const DataMsg::Download& req, const std::shared_ptr<Outbox>& box, PendingParts& pending,
                      const HandlerEnv& env, const std::string& peer_id, asio::any_io_executor executor) {
  if (!pending.downloads) pending.downloads = std::make_shared<detail::DownloadQueue>();
  auto& queue = *pending.downloads;
  if (queue.ending) return;
  if (queue.pages.contains(peer_id)) {
    push_text(box, DataMsg::Error{"下载请求被拒绝: 本页已有下载在排队或进行中"});
    return;
  }
  if (queue.waiting.size() >= env.limits.max_waiting_downloads) {
    push_text(box, DataMsg::Error{"下载请求被拒绝: 等候的下载已达上限"});
    return;
  }
  queue.pages.insert(peer_id);
  queue.waiting.push_back(detail::DownloadQueue::Waiting{req, peer_id, box});
  if (queue.running) return;
  queue.running = true;
  asio::co_spawn(executor, run_downloads(pending.downloads, env), asio::detached);
}

// ---- write-backs ----

void forget_entry(PendingParts& pending, std::map<PendingParts::Key, PendingParts::Entry>::iterator it) {
  pending.bytes_held -= entry_cost(it->first.first, it->second.slots);
  pending.by_age.erase(it->second.last_put);
  pending.entries.erase(it);
}

// Drops the entries put least recently, except `keep`, until `needed` more bytes leave a quarter of
// the bound free (or nothing else is left): a flood of new keys then costs one batch, and one
// warning, per quarter of the bound rather than one per put.
void evict_for(PendingParts& pending, const PendingParts::Key& keep, uint64_t needed, uint64_t bound) {
  size_t evicted = 0;
  const uint64_t before = pending.bytes_held;
  const uint64_t target = bound - bound / 4;
  auto age = pending.by_age.begin();
  while (pending.bytes_held + needed > target && age != pending.by_age.end()) {
    if (age->second == keep) {
      ++age;
      continue;
    }
    auto it = pending.entries.find(age->second);
    ++age;
    forget_entry(pending, it);
    ++evicted;
  }
  if (evicted > 0)
    log::warn(kWebrtc, "CachePut 回写缓存已满，淘汰最旧条目",
              {{"evicted", num(evicted)}, {"freed", num(before - pending.bytes_held)}});
}

void put_part(const DataMsg::CachePut& put, PendingParts& pending, const DcLimits& limits,
              const std::string& peer_id) {
  std::vector<uint8_t> bytes;
  try {
    bytes = base64::decode(put.data_b64);
  } catch (...) {
    if (auto n = admit_warning(pending, peer_id, "CachePut base64 解码失败"))
      log::warn(kWebrtc, "CachePut base64 解码失败",
                {{"e", display_text(std::current_exception())}, {"peer_id", peer_id}, {"suppressed", *n}});
    return;
  }
  if (put.total > kMaxPartsPerChunk) return;  // more parts than any chunk has: dropped like a stray part

  PendingParts::Key key(put.release_id, put.index);
  auto it = pending.entries.find(key);
  const uint64_t have = it == pending.entries.end() ? 0 : it->second.slots.size();
  const uint64_t slots = std::max(have, put.total);  // an entry never shrinks
  const bool stored = put.part < slots;
  // What the put adds to bytes_held, and what it frees by replacing an earlier part.
  uint64_t added = (slots - have) * kSlotCost;
  if (it == pending.entries.end()) added += kEntryOverhead + put.release_id.size();
  uint64_t freed = 0;
  if (stored) {
    added += bytes.size();
    if (put.part < have && it->second.slots[put.part]) freed = it->second.slots[put.part]->size();
  }
  if (pending.bytes_held - freed + added > limits.max_pending_bytes)
    evict_for(pending, key, added - std::min(added, freed), limits.max_pending_bytes);
  if (pending.bytes_held - freed + added > limits.max_pending_bytes) {
    if (auto n = admit_warning(pending, peer_id, "CachePut 回写缓存已满，丢弃"))
      log::warn(kWebrtc, "CachePut 回写缓存已满，丢弃",
                {{"release_id", put.release_id},
                 {"index", num(put.index)},
                 {"part", num(put.part)},
                 {"held", num(pending.bytes_held)},
                 {"peer_id", peer_id},
                 {"suppressed", *n}});
    return;
  }

  if (it == pending.entries.end()) {
    it = pending.entries.emplace(key, PendingParts::Entry{}).first;
  } else {
    pending.by_age.erase(it->second.last_put);
  }
  it->second.last_put = pending.next_put++;
  pending.by_age.emplace(it->second.last_put, key);
  it->second.slots.resize(static_cast<size_t>(slots));
  if (stored) it->second.slots[static_cast<size_t>(put.part)] = std::move(bytes);
  pending.bytes_held = pending.bytes_held - freed + added;
}

// The buffers of slots that all hold bytes, in slot order.
std::vector<std::vector<uint8_t>> unwrap_parts(PartSlots slots) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Takes the entry of the "cache_end" out of PendingParts: the chunk when every slot holds bytes;
// nothing (with the warning for an incomplete one) otherwise.
std::optional<std::vector<uint8_t>> take_complete_entry(const DataMsg::CacheEnd& end, PendingParts& pending,
                                                        const std::string& peer_id) {
  auto it = pending.entries.find(PendingParts::Key(end.release_id, end.index));
  if (it == pending.entries.end()) return std::nullopt;
  PartSlots slots = std::move(it->second.slots);
  it->second.slots = {};
  pending.bytes_held -= entry_cost(it->first.first, slots);
  pending.by_age.erase(it->second.last_put);
  pending.entries.erase(it);

  const auto got = static_cast<uint64_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
  if (slots.empty() || got != slots.size()) {
    // The message's own `total` is only reported: a complete entry is stored whatever it says.
    if (auto n = admit_warning(pending, peer_id, "CacheEnd 分片不齐，丢弃"))
      log::warn(kWebrtc, "CacheEnd 分片不齐，丢弃",
                {{"release_id", end.release_id},
                 {"index", num(end.index)},
                 {"got", num(got)},
                 {"total", num(end.total)},
                 {"peer_id", peer_id},
                 {"suppressed", *n}});
    return std::nullopt;
  }
  auto parts = unwrap_parts(std::move(slots));
  size_t size = 0;
  for (const auto& p : parts) size += p.size();
  std::vector<uint8_t> chunk;
  chunk.reserve(size);
  for (const auto& p : parts) chunk.insert(chunk.end(), p.begin(), p.end());
  return chunk;
}

// What a stored write-back is charged at least against its page's bytes: a file costs the file
// system a block and an inode however small it is, and an announcement an index, so that empty
// chunks are bounded like any others.
constexpr uint64_t kMinWriteBackCharge = 4096;

uint64_t write_back_charge(uint64_t size) {
  return std::max(size, kMinWriteBackCharge);
}

// The free-space reserve of a file system of `total` bytes: the smaller of the two limits.
uint64_t free_space_reserve(uint64_t total, const DcLimits& limits) {
  return std::min<uint64_t>(limits.min_free_bytes, total / 100 * limits.min_free_percent);
}

// Whether the write-back may be stored: within its page's budgets, with room on the cache's file
// system above the reserve, and its release directory there (it existed, or it was created within
// the page's budget of new directories). A release id the helper does not list yet and whose
// directory bears another name (the file-name sanitiser maps "z!1", "z#1", ... all to "z_1") is a
// new release even when that directory exists: each such id is announced as a release of its own.
// The file system is looked at once per chunk, together with the directory, on the blocking pool.
awaitable<bool> prepare_write_back(const DataMsg::CacheEnd& end, uint64_t size, bool listed,
                                   PendingParts& pending, const HandlerEnv& env, const std::string& peer_id) {
  PageSpend& spend = pending.pages[peer_id];
  if (spend.write_back_bytes + write_back_charge(size) > env.limits.max_write_back_bytes) {
    if (auto n = admit_warning(pending, peer_id, "回写字节数已达本页上限，丢弃"))
      log::warn(kWebrtc, "回写字节数已达本页上限，丢弃",
                {{"release_id", end.release_id},
                 {"index", num(end.index)},
                 {"bytes", num(size)},
                 {"limit", num(env.limits.max_write_back_bytes)},
                 {"peer_id", peer_id},
                 {"suppressed", *n}});
    co_return false;
  }
  enum class Dir { existed, created, refused, low_space, failed };
  struct Outcome {
    Dir dir = Dir::failed;
    uint64_t free = 0, reserve = 0;
  };
  // The release directory's name is the sanitised id, so ".." and the like stay inside the cache.
  auto make_dir = [cache = env.cache, release_id = end.release_id, size, limits = env.limits, listed,
                   may_create = spend.new_release_dirs < env.limits.max_new_release_dirs] {
    Outcome out;
    std::error_code ec;
    // The cache directory's file system: the cache directory may not exist yet, and the nearest
    // directory that does is where it will be made. When none can be looked at, the write tells.
    struct statvfs st {};
    std::filesystem::path where = cache.dir();
    int looked = ::statvfs(where.c_str(), &st);
    while (looked != 0 && errno == ENOENT && where.has_relative_path()) {
      where = where.parent_path();
      looked = ::statvfs(where.c_str(), &st);
    }
    if (looked == 0) {
      const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
      out.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      out.reserve = free_space_reserve(total, limits);
      if (out.free < out.reserve || out.free - out.reserve < size) {
        out.dir = Dir::low_space;
        return out;
      }
    }
    if (std::filesystem::is_directory(cache.release_dir(release_id), ec)) {
      const bool alias = !listed && app::ChunkCache::release_dir_name(release_id) != release_id;
      out.dir = !alias ? Dir::existed : may_create ? Dir::created : Dir::refused;
      return out;
    }
    if (!may_create) {
      out.dir = Dir::refused;
      return out;
    }
    try {
      cache.ensure_release_dir(release_id);
    } catch (const std::exception&) {
      return out;
    }
    out.dir = Dir::created;
    return out;
  };
  Outcome got;
  try {
    got = co_await rt::spawn_blocking(env.ex.blocking, std::move(make_dir));
  } catch (const std::exception&) {
  }
  if (got.dir != Dir::low_space) pending.low_space_warned = false;
  switch (got.dir) {
    case Dir::existed:
      co_return true;
    case Dir::created:
      ++pending.pages[peer_id].new_release_dirs;
      co_return true;
    case Dir::refused:
      if (auto n = admit_warning(pending, peer_id, "回写新建目录数已达上限，丢弃"))
        log::warn(kWebrtc, "回写新建目录数已达上限，丢弃",
                  {{"release_id", end.release_id},
                   {"index", num(end.index)},
                   {"limit", num(env.limits.max_new_release_dirs)},
                   {"peer_id", peer_id},
                   {"suppressed", *n}});
      co_return false;
    case Dir::low_space:
      // One warning for as long as the disk stays this full, whichever pages write back.
      if (!pending.low_space_warned)
        log::warn(kWebrtc, "回写被拒: cache 磁盘剩余空间低于保留值",
                  {{"release_id", end.release_id},
                   {"index", num(end.index)},
                   {"free", num(got.free)},
                   {"reserve", num(got.reserve)},
                   {"peer_id", peer_id}});
      pending.low_space_warned = true;
      co_return false;
    case Dir::failed:
      break;
  }
  co_return false;  // dropped without an event
}

// Stores a complete write-back and announces it.
awaitable<void> store_chunk(const DataMsg::CacheEnd& end, std::vector<uint8_t> chunk, PendingParts& pending,
                            CachedChunks& cached, const std::function<void()>& cache_updated,
                            const HandlerEnv& env, const std::string& peer_id) {
  const uint64_t size = chunk.size();
  const bool listed = cached.contains(end.release_id);
  if (!co_await prepare_write_back(end, size, listed, pending, env, peer_id)) co_return;

  // Stored as the page sent it (no length or digest check: reads for a download verify). The file
  // is written beside its final name and renamed into place, so a chunk being served or read by
  // a download is never seen half written.
  auto write = [cache = env.cache, release_id = end.release_id, index = end.index, chunk = std::move(chunk)] {
    cache.write_chunk(release_id, index, chunk);
  };
  std::optional<std::string> failure;
  try {
    co_await rt::spawn_blocking(env.ex.blocking, std::move(write));
  } catch (...) {
    failure = display_text(std::current_exception());
  }
  if (failure) {
    log::warn(kWebrtc, "回写落盘失败",
              {{"e", *failure}, {"release_id", end.release_id}, {"index", num(end.index)}});
    co_return;
  }
  // Charged once stored, whether it added a chunk or replaced one.
  pending.pages[peer_id].write_back_bytes += write_back_charge(size);
  log::info(kWebrtc, "网页回写 cache 落盘",
            {{"release_id", end.release_id}, {"index", num(end.index)}, {"bytes", num(size)}});

  // Keyed by the id as received, beside any entry the cache scan made under the directory name.
  // The list stays ascending and free of duplicates whatever order it arrived in.
  auto& indices = cached[end.release_id];
  if (std::find(indices.begin(), indices.end(), end.index) == indices.end()) {
    indices.push_back(end.index);
    std::sort(indices.begin(), indices.end());
  }
  pending.changed_releases.insert(end.release_id);
  if (cache_updated) cache_updated();
}

awaitable<void> end_put(const DataMsg::CacheEnd& end, PendingParts& pending, CachedChunks& cached,
                        const std::function<void()>& cache_updated, const HandlerEnv& env,
                        const std::string& peer_id) {
  std::optional<std::vector<uint8_t>> chunk = take_complete_entry(end, pending, peer_id);
  if (chunk) co_await store_chunk(end, std::move(*chunk), pending, cached, cache_updated, env, peer_id);
}

}  // namespace

// ---- ChunkBuffers, Outboxes ----

std::vector<uint8_t> ChunkBuffers::take() {
  std::lock_guard l(mu_);
  if (kept_.empty()) return {};
  std::vector<uint8_t> b = std::move(kept_.back());
  kept_.pop_back();
  return b;
}

void ChunkBuffers::give(std::vector<uint8_t> b) {
  if (b.capacity() == 0 || b.capacity() > kMaxKeptBytes) return;
  b.clear();
  std::lock_guard l(mu_);
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(b));
}

Outboxes::Outboxes(std::shared_ptr<ChunkBuffers> buffers)
    : buffers_(std::move(buffers)), budget_(std::make_shared<detail::ServeBudget>()) {}

Outboxes::~Outboxes() {
  close_all();
}

void Outboxes::close_all() {
  for (auto& [channel, box] : boxes_) {
    box->closed = true;
    box->clear();
  }
  boxes_.clear();
}

void Outboxes::prune() {
  // A queue goes once it has nothing left to do and nothing else holds its channel: the channel's
  // callbacks let go of it when it ends (or its connection does), and no event of it is waiting.
  // A queue given up stays while its channel can still deliver requests, which are then dropped.
  std::erase_if(boxes_, [](const auto& entry) {
    const Outbox& b = *entry.second;
    return !b.running && b.items.empty() && b.channel.use_count() == 1;
  });
}

std::shared_ptr<Outbox> Outboxes::of(const std::shared_ptr<rtc::DataChannel>& channel, const HandlerEnv& env,
                                     asio::any_io_executor executor, const std::string& peer_id) {
  prune();
  budget_->limits = env.limits;
  auto& box = boxes_[channel.get()];
  if (!box)
    box = std::make_shared<Outbox>(channel, env, buffers_, std::move(executor), budget_,
                                   budget_->page(peer_id));
  return box;
}

ServeStats Outboxes::stats() const {
  ServeStats s;
  s.queues = boxes_.size();
  s.chunk_bytes = budget_->chunk_bytes;
  s.peak_chunk_bytes = budget_->peak_chunk_bytes;
  s.peak_page_chunk_bytes = budget_->peak_page_chunk_bytes;
  s.request_bytes = budget_->request_bytes;
  return s;
}

ChannelGate::Verdict ChannelGate::admit(const std::shared_ptr<rtc::DataChannel>& channel) const {
  size_t refused = 0;
  bool release = false;
  {
    std::lock_guard l(state_->mu);
    const bool too_many_in_all = ++state_->opened > state_->max_opened;
    if (state_->open < state_->limit && !too_many_in_all) {
      ++state_->open;
      channel->on_close([state = state_] {
        std::lock_guard l(state->mu);
        --state->open;
      });
      return Verdict::admitted;
    }
    if (state_->open >= state_->limit) refused = ++state_->refused;
    if ((refused >= state_->limit || too_many_in_all) && !state_->released) release = state_->released = true;
  }
  if (refused == 1)
    log::warn(kWebrtc, "DataChannel 通道数已达上限，关闭",
              {{"peer_id", state_->peer_id}, {"limit", num(state_->limit)}});
  try {
    channel->close();
  } catch (const std::exception&) {
  }
  return release ? Verdict::too_many : Verdict::refused;
}

awaitable<std::optional<std::vector<uint8_t>>> read_served_chunk(const HandlerEnv& env,
                                                                 std::string release_id, uint64_t index,
                                                                 ChunkBuffers& buffers) {
  auto read = [cache = env.cache, release_id = std::move(release_id), index,
               buf = buffers.take()]() mutable -> std::optional<std::vector<uint8_t>> {
    try {
      if (!cache.read_cached_chunk_into(release_id, index, buf, nullptr, kMaxHelperChunkBytes))
        return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    return std::move(buf);
  };
  try {
    co_return co_await rt::spawn_blocking(env.ex.blocking, std::move(read));
  } catch (...) {
    co_return std::nullopt;
  }
}

void send_data_msg(const std::shared_ptr<rtc::DataChannel>& channel, const DataMsg& msg) {
  const std::string text = serialize_data_msg(msg);
  try {
    channel->send_text(text);
  } catch (...) {
    throw to_error(std::current_exception()).context("DataChannel 发送失败");
  }
}

awaitable<void> handle_data_msg(std::string text, std::shared_ptr<rtc::DataChannel> channel,
                                std::shared_ptr<PendingParts> pending, std::shared_ptr<CachedChunks> cached,
                                std::function<void()> cache_updated, const HandlerEnv& env,
                                std::shared_ptr<Outboxes> outboxes, std::string peer_id) {
  const auto executor = co_await asio::this_coro::executor;
  DataMsg msg;
  try {
    msg = parse_data_msg(text);
  } catch (const std::exception& e) {
    if (auto n = admit_warning(*pending, peer_id, "DataChannel 非法消息，忽略"))
      log::warn(kWebrtc, "DataChannel 非法消息，忽略",
                {{"e", e.what()}, {"peer_id", peer_id}, {"suppressed", *n}});
    co_return;
  }
  if (const auto* req = msg.get_if<DataMsg::ChunkRequest>()) {
    enqueue_request(outboxes->of(channel, env, executor, peer_id), *req);
  } else if (const auto* req = msg.get_if<DataMsg::Download>()) {
    request_download(*req, outboxes->of(channel, env, executor, peer_id), *pending, env, peer_id, executor);
  } else if (const auto* put = msg.get_if<DataMsg::CachePut>()) {
    put_part(*put, *pending, env.limits, peer_id);
  } else if (const auto* end = msg.get_if<DataMsg::CacheEnd>()) {
    co_await end_put(*end, *pending, *cached, cache_updated, env, peer_id);
  } else {
    log::debug(kWebrtc, fmt::format("收到非请求类 DataChannel 消息: {}", text));
  }
}

awaitable<void> end_page_downloads(std::shared_ptr<PendingParts> pending) {
  if (!pending || !pending->downloads) co_return;
  auto queue = pending->downloads;
  queue->ending = true;
  queue->waiting.clear();
  if (queue->wake_current) queue->wake_current();
  // The download under way says its farewell within about twice kFarewell; waited for a bounded
  // time only.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 50 && queue->running; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool wait_for_page_downloads(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (g_page_downloads.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void flush_handler_warnings(PendingParts& pending) {
  for (const auto& left : pending.warnings.flush(WarnLimiter::Clock::now()))
    log::warn(kWebrtc, left.kind, {{"peer_id", left.page}, {"suppressed", num(left.suppressed)}});
}

// ---- WarnLimiter ----

bool WarnLimiter::admit(const std::string& page, const std::string& kind, Clock::time_point now,
                        uint64_t& suppressed) {
  State& st = states_[{page, kind}];
  if (st.written < kFirst || now - st.last >= kEvery) {
    ++st.written;
    st.last = now;
    suppressed = std::exchange(st.suppressed, 0);
    return true;
  }
  ++st.suppressed;
  return false;
}

std::vector<WarnLimiter::Left> WarnLimiter::flush(Clock::time_point now) {
  std::vector<Left> out;
  for (auto it = states_.begin(); it != states_.end();) {
    State& st = it->second;
    if (st.suppressed > 0 && now - st.last >= kEvery) {
      out.push_back(Left{it->first.first, it->first.second, std::exchange(st.suppressed, 0)});
      st.last = now;
    }
    if (st.suppressed == 0 && now - st.last >= kForget)
      it = states_.erase(it);
    else
      ++it;
  }
  return out;
}

}  // namespace kv::webrtc
