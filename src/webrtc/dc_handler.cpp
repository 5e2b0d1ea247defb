// The helper's side of the data channel: cached chunks served in parts, page-requested downloads,
// chunks written back by the page. Every request is answered on the channel it came on; nothing
// here ends the session or closes the channel.
#include "webrtc/dc_handler.hpp"

#include <rtc/webrtc.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <span>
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

namespace {

using boost::asio::awaitable;
using log::kWebrtc;

// A served chunk goes out in parts of this many bytes: 4096 base64 characters plus the JSON
// around them keep each message far below the 64 KiB a data channel carries (RFC 8841 section 6).
constexpr size_t kPartSize = 3072;

// Sends queue while the channel's buffered amount is below the high mark; above it, the next send
// waits until the amount falls below the low mark. A page that requests many chunks and reads
// slowly thus holds the helper back instead of growing its buffer without bound; the gap between
// the marks keeps the channel busy while it drains.
constexpr uint64_t kSendHighMark = 1u << 20;   // 1 MiB
constexpr uint64_t kSendLowMark = 256u << 10;  // 256 KiB
// A page that stops reading altogether (a frozen tab, a path gone without a word) would hold the
// wait, and with it the whole session, for good: after this long without progress the send fails
// like any other, and every later paced send on that channel fails at once until it drains again.
constexpr std::chrono::milliseconds kSendStallLimit = std::chrono::seconds(30);

// Bounds on what a page can make the helper hold for write-backs (a page is not trusted):
// - slots: no chunk is larger than a chunk response may be (10 MiB), so no chunk has more parts
//   than that size in served parts; a "cache_put" whose `total` asks for more is dropped like a
//   part beyond the slots, before anything is allocated (a `total` of 2^64 - 1 must neither fail
//   nor allocate);
// - bytes: everything one session holds in PendingParts, decoded bytes and bookkeeping alike, is
//   at most kMaxPendingBytes; a put that would go beyond it is dropped with a warning. Entries
//   without data (a `total` only, empty parts) are charged for their key and slots, so that many
//   puts for distinct keys are bounded as well.
constexpr uint64_t kMaxPartsPerChunk = (p2p::kMaxResponseBytes + kPartSize - 1) / kPartSize;
constexpr uint64_t kMaxPendingBytes = 64u << 20;  // 64 MiB
// What one entry costs besides its key's bytes and its slots: a map node with its key and vector.
constexpr uint64_t kEntryOverhead = 128;
// What one slot costs before it holds any bytes.
constexpr uint64_t kSlotCost = sizeof(std::optional<std::vector<uint8_t>>);

using PartSlots = std::vector<std::optional<std::vector<uint8_t>>>;

// The storage of the last served chunk, handed to the next read: a page asks for chunk after chunk,
// and a fresh buffer of a chunk's size per request costs its page faults every time. One spare for
// the process (its sessions follow one another), kept only up to kMaxSpareBytes of capacity so that
// one large file does not stay pinned.
class SpareChunkBuffer {
 public:
  std::vector<uint8_t> take() {
    std::lock_guard l(mu_);
    return std::exchange(buf_, {});
  }
  void give(std::vector<uint8_t> b) {
    if (b.capacity() > kMaxSpareBytes) return;
    std::lock_guard l(mu_);
    buf_ = std::move(b);
  }

 private:
  static constexpr size_t kMaxSpareBytes = 16u << 20;
  std::mutex mu_;
  std::vector<uint8_t> buf_;
};
SpareChunkBuffer spare_chunk;

std::string num(uint64_t v) {
  return std::to_string(v);
}

// The display text of what was thrown: for an error with context, its outermost message.
std::string display_text(std::exception_ptr ep) {
  return to_error(ep).message();
}

// What an entry of PendingParts costs against kMaxPendingBytes.
uint64_t entry_cost(const std::string& release_id, const PartSlots& slots) {
  uint64_t cost = kEntryOverhead + release_id.size() + slots.size() * kSlotCost;
  for (const auto& slot : slots)
    if (slot) cost += slot->size();
  return cost;
}

// Sends and drops any failure (the answers whose failure the page learns nothing from).
awaitable<void> send_or_drop(const std::shared_ptr<rtc::DataChannel>& channel, DataMsg msg) {
  try {
    co_await send_data_msg(channel, msg);
  } catch (const std::exception&) {
  }
}

awaitable<void> serve_chunk(const DataMsg::ChunkRequest& req,
                            const std::shared_ptr<rtc::DataChannel>& channel, const HandlerEnv& env) {
  // The bytes as they are: the page checks them against its manifest itself.
  auto read = [cache = env.cache, release_id = req.release_id, index = req.index,
               buf = spare_chunk.take()]() mutable -> std::optional<std::vector<uint8_t>> {
    if (!cache.read_cached_chunk_into(release_id, index, buf)) return std::nullopt;
    return std::move(buf);
  };
  std::optional<std::vector<uint8_t>> bytes = co_await rt::spawn_blocking(env.ex.blocking, std::move(read));
  if (!bytes) {
    log::debug(kWebrtc, "DataChannel 供片(缺片)",
               {{"release_id", req.release_id}, {"index", num(req.index)}, {"ok", "false"}});
    DataMsg end = DataMsg::ChunkEnd{req.release_id, req.index, false};
    co_await send_or_drop(channel, std::move(end));
    co_return;
  }

  const uint64_t total = (bytes->size() + kPartSize - 1) / kPartSize;
  log::debug(kWebrtc, "DataChannel 供片(分块)",
             {{"release_id", req.release_id}, {"index", num(req.index)}, {"total", num(total)}});
  for (uint64_t i = 0; i < total; ++i) {
    const size_t from = static_cast<size_t>(i) * kPartSize;
    const size_t len = std::min(kPartSize, bytes->size() - from);
    DataMsg part = DataMsg::ChunkPart{req.release_id, req.index, i, total,
                                      base64::encode(std::span(bytes->data() + from, len))};
    std::optional<std::string> failure;
    try {
      co_await send_data_msg(channel, part);
    } catch (...) {
      failure = display_text(std::current_exception());
    }
    // A failed part is not sent again: the page sees the gap and asks elsewhere.
    if (failure)
      log::warn(kWebrtc, "ChunkPart 发送失败", {{"e", *failure}, {"part", num(i)}});
    else
      served_bytes.fetch_add(len, std::memory_order_relaxed);
  }

  DataMsg end = DataMsg::ChunkEnd{req.release_id, req.index, true};
  std::optional<std::string> failure;
  try {
    co_await send_data_msg(channel, end);
  } catch (...) {
    failure = display_text(std::current_exception());
  }
  if (failure)
    log::warn(kWebrtc, "ChunkEnd 发送失败", {{"e", *failure}});
  else
    log::debug(kWebrtc, "ChunkEnd 已发送", {{"release_id", req.release_id}, {"index", num(req.index)}});
  spare_chunk.give(std::move(*bytes));
}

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

awaitable<void> download(const DataMsg::Download& req, const std::shared_ptr<rtc::DataChannel>& channel,
                         const HandlerEnv& env) {
  std::optional<Error> failure;
  try {
    // The device's own identity (the helper's room suffix plays no part in it) and its config.
    auto load = [] {
      DeviceSetup setup;
      setup.identity = app::load_or_create_identity();
      setup.config = app::load_config(setup.identity->device_id);
      return setup;
    };
    DeviceSetup setup = co_await rt::spawn_blocking(env.ex.blocking, std::move(load));
    // A node of this request's own: it ends with the handler.
    p2p::P2pNode node = co_await start_node(env, setup.identity->keypair);
    const tracker::HttpClient http = tracker::build_http_client();
    tracker::TrackerClient tc{setup.config, http};
    tracker::ManifestReply reply = co_await tracker::fetch_manifest(tc, req.release_id);
    const tracker::Manifest& manifest = reply.manifest;
    const uint64_t total = manifest.chunks.size();

    DataMsg started = DataMsg::Progress{req.release_id, 0, total};
    co_await send_or_drop(channel, std::move(started));
    // No store: nothing of a page-requested download is recorded locally.
    const std::filesystem::path path = co_await dl::download_release(
        env.ex, env.cache, env.downloads_dir, node, tc, manifest, reply.watermark, nullptr);
    try {
      co_await dl::register_as_seed(env.cache, node, tc, manifest);
    } catch (const std::exception&) {
      // The download stands whether or not the tracker took the registration.
    }
    DataMsg finished = DataMsg::Progress{req.release_id, total, total};
    co_await send_or_drop(channel, std::move(finished));
    DataMsg done = DataMsg::Done{req.release_id, text::utf8_lossy(path.native())};
    co_await send_or_drop(channel, std::move(done));
  } catch (...) {
    failure = to_error(std::current_exception());
  }
  // The operations that failed have logged what they had to; the page gets the whole chain.
  if (failure) {
    DataMsg error = DataMsg::Error{failure->one_line()};
    co_await send_or_drop(channel, std::move(error));
  }
}

void put_part(const DataMsg::CachePut& put, PendingParts& pending) {
  std::vector<uint8_t> bytes;
  try {
    bytes = base64::decode(put.data_b64);
  } catch (...) {
    log::warn(kWebrtc, "CachePut base64 解码失败", {{"e", display_text(std::current_exception())}});
    return;
  }
  if (put.total > kMaxPartsPerChunk) return;  // more parts than any chunk has: dropped like a stray part

  auto key = std::make_pair(put.release_id, put.index);
  auto it = pending.entries.find(key);
  const uint64_t have = it == pending.entries.end() ? 0 : it->second.size();
  const uint64_t slots = std::max(have, put.total);  // an entry never shrinks
  const bool stored = put.part < slots;
  // What the put adds to bytes_held, and what it frees by replacing an earlier part.
  uint64_t added = (slots - have) * kSlotCost;
  if (it == pending.entries.end()) added += kEntryOverhead + put.release_id.size();
  uint64_t freed = 0;
  if (stored) {
    added += bytes.size();
    if (put.part < have && it->second[put.part]) freed = it->second[put.part]->size();
  }
  if (pending.bytes_held - freed + added > kMaxPendingBytes) {
    log::warn(kWebrtc, "CachePut 回写缓存已满，丢弃",
              {{"release_id", put.release_id},
               {"index", num(put.index)},
               {"part", num(put.part)},
               {"held", num(pending.bytes_held)}});
    return;
  }

  if (it == pending.entries.end()) it = pending.entries.emplace(std::move(key), PartSlots{}).first;
  it->second.resize(static_cast<size_t>(slots));
  if (stored) it->second[static_cast<size_t>(put.part)] = std::move(bytes);
  pending.bytes_held = pending.bytes_held - freed + added;
}

// The buffers of slots that all hold bytes, in slot order.
std::vector<std::vector<uint8_t>> unwrap_parts(PartSlots slots) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

awaitable<void> end_put(const DataMsg::CacheEnd& end, PendingParts& pending, CachedChunks& cached,
                        const std::function<void()>& cache_updated, const HandlerEnv& env) {
  auto it = pending.entries.find(std::make_pair(end.release_id, end.index));
  if (it == pending.entries.end()) co_return;
  PartSlots slots = std::move(it->second);
  pending.bytes_held -= entry_cost(it->first.first, slots);
  pending.entries.erase(it);

  const auto got = static_cast<uint64_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
  if (slots.empty() || got != slots.size()) {
    // The message's own `total` is only reported: a complete entry is stored whatever it says.
    log::warn(kWebrtc, "CacheEnd 分片不齐，丢弃",
              {{"release_id", end.release_id},
               {"index", num(end.index)},
               {"got", num(got)},
               {"total", num(end.total)}});
    co_return;
  }
  std::vector<uint8_t> chunk;
  {
    auto parts = unwrap_parts(std::move(slots));
    size_t size = 0;
    for (const auto& p : parts) size += p.size();
    chunk.reserve(size);
    for (const auto& p : parts) chunk.insert(chunk.end(), p.begin(), p.end());
  }

  // The release directory's name is the sanitised id, so ".." and the like stay inside the cache.
  auto make_dir = [cache = env.cache, release_id = end.release_id] { cache.ensure_release_dir(release_id); };
  bool dir_ok = true;
  try {
    co_await rt::spawn_blocking(env.ex.blocking, std::move(make_dir));
  } catch (const std::exception&) {
    dir_ok = false;  // dropped without an event
  }
  if (!dir_ok) co_return;

  // Stored as the page sent it (no length or digest check: reads for a download verify). The file
  // is written beside its final name and renamed into place, so a chunk being served or read by
  // a download is never seen half written.
  const uint64_t size = chunk.size();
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
  log::info(kWebrtc, "网页回写 cache 落盘",
            {{"release_id", end.release_id}, {"index", num(end.index)}, {"bytes", num(size)}});

  // Keyed by the id as received, beside any entry the cache scan made under the directory name.
  // The list stays ascending and free of duplicates whatever order it arrived in.
  auto& indices = cached[end.release_id];
  if (std::find(indices.begin(), indices.end(), end.index) == indices.end()) {
    indices.push_back(end.index);
    std::sort(indices.begin(), indices.end());
  }
  if (cache_updated) cache_updated();
}

}  // namespace

awaitable<void> send_data_msg(const std::shared_ptr<rtc::DataChannel>& channel, const DataMsg& msg) {
  const std::string text = serialize_data_msg(msg);
  try {
    if (channel->buffered_amount() > kSendHighMark)
      co_await channel->wait_buffered_below(kSendLowMark, kSendStallLimit);
    channel->send_text(text);
  } catch (...) {
    throw to_error(std::current_exception()).context("DataChannel 发送失败");
  }
}

awaitable<void> handle_data_msg(std::string text, std::shared_ptr<rtc::DataChannel> channel,
                                std::shared_ptr<PendingParts> pending, std::shared_ptr<CachedChunks> cached,
                                std::function<void()> cache_updated, const HandlerEnv& env) {
  DataMsg msg;
  try {
    msg = parse_data_msg(text);
  } catch (const std::exception& e) {
    log::warn(kWebrtc, "DataChannel 非法消息，忽略", {{"e", e.what()}});
    co_return;
  }
  if (const auto* req = msg.get_if<DataMsg::ChunkRequest>()) {
    co_await serve_chunk(*req, channel, env);
  } else if (const auto* req = msg.get_if<DataMsg::Download>()) {
    co_await download(*req, channel, env);
  } else if (const auto* put = msg.get_if<DataMsg::CachePut>()) {
    put_part(*put, *pending);
  } else if (const auto* end = msg.get_if<DataMsg::CacheEnd>()) {
    co_await end_put(*end, *pending, *cached, cache_updated, env);
  } else {
    log::debug(kWebrtc, fmt::format("收到非请求类 DataChannel 消息: {}", text));
  }
}

}  // namespace kv::webrtc
