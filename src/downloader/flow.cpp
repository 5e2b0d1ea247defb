#include "downloader/flow.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "downloader/verify.hpp"
#include "store/records.hpp"

namespace kv::dl {

namespace fs = std::filesystem;
using tracker::Manifest;

namespace {

std::optional<libp2p::PeerId> parse_peer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return libp2p::PeerId::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<libp2p::Multiaddr> first_parsable(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    try {
      return libp2p::Multiaddr::parse(a);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Which manifest entries the cache holds in verified form. Kept up to date as chunks are stored, so
// that the progress count equals a full recount of the cache without rereading every chunk file.
class VerifiedSet {
 public:
  VerifiedSet(const app::ChunkCache& cache, const Manifest& m) : m_(m), ok_(m.chunks.size(), false) {
    for (size_t i = 0; i < m.chunks.size(); ++i)
      ok_[i] = load_verified_chunk(cache, m.release_id, m.chunks[i]).has_value();
  }
  // The chunk file of `index` now holds `size` bytes with digest `digest`.
  void stored(uint64_t index, uint64_t size, const std::string& digest) {
    for (size_t i = 0; i < m_.chunks.size(); ++i) {
      const auto& c = m_.chunks[i];
      if (c.index == index) ok_[i] = size == c.size && digest_equal(digest, c.sha256);
    }
  }
  bool holds(size_t entry) const { return ok_[entry]; }
  int64_t count() const { return static_cast<int64_t>(std::count(ok_.begin(), ok_.end(), true)); }

 private:
  const Manifest& m_;
  std::vector<bool> ok_;
};

store::TaskRow task_row(const Manifest& m, const std::string& task_id, int64_t got, std::string_view status) {
  store::TaskRow row;
  row.id = task_id;
  row.release_id = m.release_id;
  row.app = m.app;
  row.version = m.version;
  row.total_size = static_cast<int64_t>(m.total_size);
  row.total_chunks = static_cast<int64_t>(m.chunks.size());
  row.got_chunks = got;
  row.status = std::string(status);
  row.sha256 = m.bundle_sha256;
  row.source = std::nullopt;
  row.created_at = static_cast<int64_t>(now_ms());
  row.updated_at = row.created_at;
  return row;
}

// One piece of work running beside the download flow on the runtime's workers, started without
// waiting for it. The flow collects its outcome with wait(); `flow` is the flow's executor.
class InFlight {
 public:
  InFlight(const boost::asio::any_io_executor& workers, const boost::asio::any_io_executor& flow)
      : workers_(workers), done_(std::make_shared<Done>(flow, 1)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Starts `work`; the previous work must have been collected.
  void start(awaitable<void> work) {
    busy_ = true;
    auto report = [done = done_](std::exception_ptr e) { done->try_send(boost::system::error_code(), e); };
    boost::asio::co_spawn(workers_, std::move(work), std::move(report));
  }

  // Waits for the running work, if any, and rethrows what it threw.
  awaitable<void> wait() {
    if (!busy_) co_return;
    // Not cancellable: Boost 1.81's channel, once a waiting receive is cancelled, can hand the
    // next send to the receive that is gone (a null operation). The work is short and always
    // reports, so a cancelled download goes on to its next step right after it.
    std::exception_ptr e = co_await done_->async_receive(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    busy_ = false;
    if (e) std::rethrow_exception(e);
  }

 private:
  using Done =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  boost::asio::any_io_executor workers_;
  std::shared_ptr<Done> done_;
  bool busy_ = false;
};

// Holds its own copy of the store handle, so that it may outlive the flow that started it.
awaitable<void> write_progress(store::Store store, std::vector<store::ChunkMark> marks, store::TaskRow row) {
  co_await store::record_progress(store, std::move(marks), std::move(row));
}

// Progress records of one download, written beside it on the runtime's workers: the chunk records
// added while a batch is being written, with the latest task row, form the next batch, written in
// one transaction as soon as the previous one ends. Batches are written one at a time, in order.
// Failures are ignored, as for every store write of the download.
class ProgressLog {
 public:
  // Batches are written on `workers`; finish() resumes on `flow`.
  ProgressLog(const store::Store& store, const boost::asio::any_io_executor& workers,
              const boost::asio::any_io_executor& flow)
      : st_(std::make_shared<State>(store, workers, flow)) {}
  // Copies share one log.

  // A chunk record (when given) and the task row as it now stands. Thread-safe.
  void add(std::optional<store::ChunkMark> mark, store::TaskRow row) {
    std::optional<Batch> batch;
    {
      std::lock_guard lk(st_->mu);
      if (mark) st_->marks.push_back(std::move(*mark));
      st_->row = std::move(row);
      if (!st_->busy) batch = take(*st_);
    }
    if (batch) start(st_, std::move(*batch));
  }

  // Returns once everything added so far is written (or has failed).
  awaitable<void> finish() {
    {
      std::lock_guard lk(st_->mu);
      if (!st_->busy) co_return;
      st_->waiting = true;
    }
    // Not cancellable, for the reason InFlight::wait gives: the batch under way always ends.
    co_await st_->idle.async_receive(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  }

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    State(const store::Store& s, const boost::asio::any_io_executor& w,
          const boost::asio::any_io_executor& flow)
        : workers(w), store(s), idle(flow, 1) {}
    boost::asio::any_io_executor workers;
    std::mutex mu;
    store::Store store;
    std::vector<store::ChunkMark> marks;
    std::optional<store::TaskRow> row;
    bool busy = false;
    bool waiting = false;  // finish() waits for `idle`
    Signal idle;
  };
  struct Batch {
    std::vector<store::ChunkMark> marks;
    store::TaskRow row;
  };

  // The pending records as the next batch; the state is then busy. `st.mu` is held.
  static Batch take(State& st) {
    st.busy = true;
    Batch b{std::exchange(st.marks, {}), std::move(*st.row)};
    st.row.reset();
    return b;
  }

  // Writes `batch`, then the next one if records were added meanwhile. Called without `st->mu`.
  static void start(const std::shared_ptr<State>& st, Batch batch) {
    auto done = [st](std::exception_ptr) {
      std::optional<Batch> next;
      {
        std::lock_guard lk(st->mu);
        st->busy = false;
        if (st->row) {
          next = take(*st);
        } else if (st->waiting) {
          st->waiting = false;
          st->idle.try_send(boost::system::error_code());
        }
      }
      if (next) start(st, std::move(*next));
    };
    boost::asio::co_spawn(st->workers,
                          write_progress(st->store, std::move(batch.marks), std::move(batch.row)),
                          std::move(done));
  }

  std::shared_ptr<State> st_;
};

// At most this many seeds take part in one download: the first usable ones (a parsable peer id
// and a parsable address) in list order. The tracker's list is outside text: every dial holds a
// QUIC connection in its handshake for up to 10 s, so a list of tens of thousands of unreachable
// seeds would otherwise hold gigabytes, and a handful of seeds already covers a release.
constexpr size_t kMaxSeedsPerDownload = 32;
// A seed whose requests ran out of time this many times in a row is not asked again in this
// download: one that accepts requests and never answers would otherwise cost the full request
// time-out on every chunk. Any answer (a chunk, a refusal) ends the row.
constexpr unsigned kMaxSeedTimeouts = 2;

// One seed of the download: where it was dialled, what it offers, how it has behaved so far.
struct Seed {
  libp2p::PeerId peer;
  libp2p::Multiaddr addr;  // its first parsable address, the only one dialled
  size_t entry;            // its entry in SeedSnapshot::seeds
  bool connected = false;  // in the connected snapshot
};

// The release's seeds and the peers connected once they were dialled.
struct SeedSnapshot {
  std::vector<tracker::SeedNode> seeds;  // the list as the tracker gave it
  std::vector<Seed> usable;              // the seeds this download dials and asks, in list order
  // Time-outs in a row, per peer: a peer listed several times is one peer.
  std::unordered_map<libp2p::PeerId, unsigned> timeouts;
};

// Reads the seed list (any failure: no seeds), dials the first kMaxSeedsPerDownload usable seeds
// once each at their first parsable address, waits 600 ms for the connections and takes the
// connected snapshot.
awaitable<SeedSnapshot> dial_seeds(const p2p::P2pNode& node, tracker::TrackerClient& tracker,
                                   const Manifest& m) {
  SeedSnapshot s;
  try {
    s.seeds = co_await tracker::list_seeds(tracker, m.release_id);
  } catch (...) {
    s.seeds.clear();
  }
  for (size_t i = 0; i < s.seeds.size() && s.usable.size() < kMaxSeedsPerDownload; ++i) {
    auto peer = parse_peer(s.seeds[i].peer_id);
    if (!peer) continue;
    auto addr = first_parsable(s.seeds[i].addrs);
    if (!addr) continue;
    s.usable.push_back(Seed{std::move(*peer), std::move(*addr), i});
  }
  for (const auto& seed : s.usable) {
    auto connected = co_await p2p::connected_peers(node);
    if (std::find(connected.begin(), connected.end(), seed.peer) != connected.end()) continue;
    try {
      co_await p2p::dial_peer(node, seed.addr, seed.peer);
    } catch (...) {
    }
  }
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(600));
  co_await pause.async_wait(boost::asio::use_awaitable);
  const auto connected = co_await p2p::connected_peers(node);
  for (auto& seed : s.usable)
    seed.connected = std::find(connected.begin(), connected.end(), seed.peer) != connected.end();
  log::info(log::kDownloader, "p2p 供片节点",
            {{"seeds", std::to_string(s.seeds.size())}, {"connected", std::to_string(connected.size())}});
  co_return s;
}

// The chunk from the first connected seed that offers it and delivers the right bytes, asked in
// seed-list order; nothing when none does.
awaitable<std::optional<std::vector<uint8_t>>> fetch_from_seeds(const p2p::P2pNode& node, SeedSnapshot& s,
                                                                const Manifest& m,
                                                                const tracker::ChunkMeta& entry) {
  for (auto& seed : s.usable) {
    if (!seed.connected || s.timeouts[seed.peer] >= kMaxSeedTimeouts) continue;
    const auto& offered = s.seeds[seed.entry].chunks;
    if (std::find(offered.begin(), offered.end(), entry.index) == offered.end()) continue;
    std::vector<uint8_t> bytes;
    try {
      bytes = co_await p2p::fetch_chunk(node, seed.peer, m.release_id, entry.index);
    } catch (...) {
      auto err = to_error(std::current_exception());
      unsigned& row = s.timeouts[seed.peer];
      row = p2p::is_fetch_timeout(err) ? row + 1 : 0;
      log::debug(log::kDownloader, "P2P 拉片失败，换源",
                 {{"index", std::to_string(entry.index)}, {"e", err.message()}});
      continue;
    }
    s.timeouts[seed.peer] = 0;
    if (!digest_equal(sha256_hex(bytes), entry.sha256)) {
      log::warn(log::kDownloader, "P2P 片校验失败，换源", {{"index", std::to_string(entry.index)}});
      continue;
    }
    co_return std::optional<std::vector<uint8_t>>(std::move(bytes));
  }
  co_return std::nullopt;
}

// The chunk from the tracker, its digest checked here, before anything else is asked for: no
// request follows a rejected chunk.
awaitable<std::vector<uint8_t>> fetch_from_tracker(tracker::TrackerClient& tracker, const Manifest& m,
                                                   const tracker::ChunkMeta& entry) {
  std::vector<uint8_t> bytes;
  try {
    bytes = co_await tracker::fetch_chunk_central(tracker, m.release_id, entry.index, entry.size);
  } catch (...) {
    throw to_error(std::current_exception())
        .context("分片 " + std::to_string(entry.index) + " 所有来源均失败");
  }
  if (!digest_equal(sha256_hex(bytes), entry.sha256))
    throw Error("分片 " + std::to_string(entry.index) + " 校验失败，拒绝落盘");
  co_return bytes;
}

// Where accepted chunks go: the cache (each written on the blocking pool while the next chunk is
// fetched, one write at a time, so at most two chunks are in memory) and, with a store, the
// progress records (written once the chunk is). Knows which entries the cache holds verified.
class ChunkSink {
 public:
  ChunkSink(const rt::Executors& ex, const app::ChunkCache& cache, const Manifest& m, store::Store* store,
            const boost::asio::any_io_executor& flow)
      : ex_(ex),
        cache_(cache),
        m_(m),
        task_id_(app::to_safe_name(m.app) + "@" + app::to_safe_name(m.version)),
        verified_(cache, m),
        writing_(ex.workers, flow) {
    if (!store) return;
    progress_.emplace(*store, ex.workers, flow);
    const int64_t got = verified_.count();
    const int64_t total = static_cast<int64_t>(m.chunks.size());
    progress_->add(
        std::nullopt,
        task_row(m, task_id_, got, got == total ? store::TaskStatus::done : store::TaskStatus::running));
  }

  // Whether the cache holds manifest entry `e` verified (or it is written, or being written, here).
  bool holds(size_t e) const { return verified_.holds(e); }

  // Waits for the previous chunk's write (rethrowing its failure), then starts writing this one.
  awaitable<void> store(const tracker::ChunkMeta& entry, std::vector<uint8_t> bytes) {
    co_await writing_.wait();
    // Counted as stored now: a chunk whose write fails ends the download.
    verified_.stored(entry.index, bytes.size(), entry.sha256);
    std::optional<std::pair<store::ChunkMark, store::TaskRow>> record;
    if (progress_)
      record.emplace(store::ChunkMark{task_id_, entry.index, entry.sha256, bytes.size(), std::nullopt},
                     task_row(m_, task_id_, verified_.count(), store::TaskStatus::running));
    auto write = [cache = cache_, release = m_.release_id, index = entry.index,
                  bytes = std::make_shared<std::vector<uint8_t>>(std::move(bytes)), log = progress_,
                  record = std::move(record)]() mutable {
      cache.write_chunk(release, index, *bytes);
      if (log) log->add(std::move(record->first), std::move(record->second));
    };
    writing_.start(rt::spawn_blocking(ex_.blocking, std::move(write)));
  }

  // Waits for the last write; rethrows its failure.
  awaitable<void> drain() { co_await writing_.wait(); }

  // Ends a failed download: the failure reported is the one the chunks handled strictly one after
  // the other would give, so a write still running that fails wins over anything that happened to
  // a later chunk. Whatever was stored is recorded before the failure is rethrown.
  awaitable<void> fail(std::exception_ptr failure) {
    try {
      co_await writing_.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (progress_) co_await progress_->finish();
    std::rethrow_exception(failure);
  }

  // After the bundle is written: the final task row.
  awaitable<void> done() {
    if (!progress_) co_return;
    progress_->add(std::nullopt,
                   task_row(m_, task_id_, static_cast<int64_t>(m_.chunks.size()), store::TaskStatus::done));
    co_await progress_->finish();
  }

 private:
  rt::Executors ex_;
  app::ChunkCache cache_;
  const Manifest& m_;
  std::string task_id_;
  VerifiedSet verified_;  // read once here, then kept up to date as chunks are stored
  InFlight writing_;
  std::optional<ProgressLog> progress_;
};

}  // namespace

awaitable<fs::path> download_release(rt::Executors ex, const app::ChunkCache& cache,
                                     const fs::path& downloads_dir, const p2p::P2pNode& node,
                                     tracker::TrackerClient& tracker, const Manifest& m,
                                     const std::optional<std::string>& watermark, store::Store* store) {
  ensure_release_cache_dir(cache, m.release_id);
  ChunkSink sink(ex, cache, m, store, co_await boost::asio::this_coro::executor);
  SeedSnapshot seeds = co_await dial_seeds(node, tracker, m);

  std::exception_ptr failure;
  std::optional<fs::path> path;
  try {
    for (size_t e = 0; e < m.chunks.size(); ++e) {
      if (sink.holds(e)) continue;
      const auto& entry = m.chunks[e];
      auto bytes = co_await fetch_from_seeds(node, seeds, m, entry);
      if (!bytes) bytes = co_await fetch_from_tracker(tracker, m, entry);
      co_await sink.store(entry, std::move(*bytes));
    }
    co_await sink.drain();
    // The last progress records are written while the bundle is checked and written.
    path = finish_download(cache, downloads_dir, m);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await sink.fail(failure);
  co_await sink.done();

  if (watermark)
    log::info(log::kDownloader, "下载完成（水印已记录，便于泄露追溯）",
              {{"watermark", *watermark}, {"path", path->string()}});
  else
    log::info(log::kDownloader, "下载完成", {{"path", path->string()}});
  co_return std::move(*path);
}

awaitable<bool> register_as_seed(const app::ChunkCache& cache, const p2p::P2pNode& node,
                                 tracker::TrackerClient& tracker, const Manifest& m) {
  tracker::SeedRegisterReq req;
  req.chunks = collect_cached_indices(cache, m);
  req.addrs = p2p::listen_addr_strings(node);
  req.peer_id = node.peer_id().to_base58();
  req.device_id = "";
  co_return co_await tracker::register_seeds(tracker, m.release_id, std::move(req));
}

}  // namespace kv::dl
