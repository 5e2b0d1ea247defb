#include "downloader/flow.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>

#include "app/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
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

// Writes the chunk file whole (created or replaced); throws the file-system error without context.
void write_chunk_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw io_error(std::error_code(errno, std::generic_category()));
  size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = (n != bytes.size()) ? errno : 0;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) throw io_error(std::error_code(err, std::generic_category()));
}

// Which manifest entries the cache holds in verified form. Kept up to date as chunks are stored, so
// that the progress count equals a full recount of the cache without rereading every chunk file.
class VerifiedSet {
 public:
  explicit VerifiedSet(const Manifest& m) : m_(m), ok_(m.chunks.size(), false) {
    for (size_t i = 0; i < m.chunks.size(); ++i) ok_[i] = load_verified_chunk(m.release_id, m.chunks[i]).has_value();
  }
  // The chunk file of `index` now holds `bytes` (with digest `digest`).
  void stored(uint64_t index, const std::vector<uint8_t>& bytes, const std::string& digest) {
    for (size_t i = 0; i < m_.chunks.size(); ++i) {
      const auto& c = m_.chunks[i];
      if (c.index == index) ok_[i] = bytes.size() == c.size && digest_equal(digest, c.sha256);
    }
  }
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

// Store calls whose failure the download ignores. (Rows are built as named values before the call:
// GCC 12 mishandles aggregate temporaries inside a co_await expression.)
awaitable<void> quietly(awaitable<void> call) {
  try {
    co_await std::move(call);
  } catch (...) {
  }
}

}  // namespace

awaitable<fs::path> download_release(const p2p::P2pNode& node, tracker::TrackerClient& tracker,
                                     const Manifest& m, const std::optional<std::string>& watermark,
                                     store::Store* store) {
  ensure_release_cache_dir(m.release_id);
  const std::string task_id = app::to_safe_name(m.app) + "@" + app::to_safe_name(m.version);
  const int64_t total = static_cast<int64_t>(m.chunks.size());

  std::optional<VerifiedSet> verified;
  if (store) {
    verified.emplace(m);
    int64_t got = verified->count();
    auto row = task_row(m, task_id, got, got == total ? store::TaskStatus::done : store::TaskStatus::running);
    co_await quietly(store::upsert_task(*store, std::move(row)));
  }

  std::vector<tracker::SeedNode> seeds;
  try {
    seeds = co_await tracker::list_seeds(tracker, m.release_id);
  } catch (...) {
    seeds.clear();
  }

  for (const auto& seed : seeds) {
    auto peer = parse_peer(seed.peer_id);
    if (!peer) continue;
    auto connected = co_await p2p::connected_peers(node);
    if (std::find(connected.begin(), connected.end(), *peer) != connected.end()) continue;
    auto addr = first_parsable(seed.addrs);
    if (!addr) continue;
    try {
      co_await p2p::dial_peer(node, *addr, *peer);
    } catch (...) {
    }
  }

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(600));
  co_await pause.async_wait(boost::asio::use_awaitable);
  const auto snapshot = co_await p2p::connected_peers(node);
  log::info(log::kDownloader, "p2p 供片节点",
            {{"seeds", std::to_string(seeds.size())}, {"connected", std::to_string(snapshot.size())}});

  for (const auto& entry : m.chunks) {
    if (load_verified_chunk(m.release_id, entry)) continue;
    std::optional<std::vector<uint8_t>> accepted;
    std::string digest;
    for (const auto& seed : seeds) {
      auto peer = parse_peer(seed.peer_id);
      if (!peer || std::find(snapshot.begin(), snapshot.end(), *peer) == snapshot.end()) continue;
      if (std::find(seed.chunks.begin(), seed.chunks.end(), entry.index) == seed.chunks.end()) continue;
      std::vector<uint8_t> bytes;
      try {
        bytes = co_await p2p::fetch_chunk(node, *peer, m.release_id, entry.index);
      } catch (...) {
        auto e = to_error(std::current_exception());
        log::debug(log::kDownloader, "P2P 拉片失败，换源",
                   {{"index", std::to_string(entry.index)}, {"e", e.message()}});
        continue;
      }
      std::string d = sha256_hex(bytes);
      if (!digest_equal(d, entry.sha256)) {
        log::warn(log::kDownloader, "P2P 片校验失败，换源", {{"index", std::to_string(entry.index)}});
        continue;
      }
      accepted = std::move(bytes);
      digest = std::move(d);
      break;
    }
    if (!accepted) {
      try {
        accepted = co_await tracker::fetch_chunk_central(tracker, m.release_id, entry.index);
      } catch (...) {
        throw to_error(std::current_exception()).context("分片 " + std::to_string(entry.index) + " 所有来源均失败");
      }
      digest = sha256_hex(*accepted);
    }
    if (!digest_equal(digest, entry.sha256))
      throw Error("分片 " + std::to_string(entry.index) + " 校验失败，拒绝落盘");
    write_chunk_file(app::chunk_cache_path(m.release_id, entry.index), *accepted);
    if (store) {
      co_await quietly(store::mark_chunk(*store, task_id, entry.index, entry.sha256, accepted->size(), std::nullopt));
      verified->stored(entry.index, *accepted, digest);
      auto row = task_row(m, task_id, verified->count(), store::TaskStatus::running);
      co_await quietly(store::upsert_task(*store, std::move(row)));
    }
  }

  fs::path path = finish_download(m);
  if (store) {
    auto row = task_row(m, task_id, total, store::TaskStatus::done);
    co_await quietly(store::upsert_task(*store, std::move(row)));
  }
  if (watermark)
    log::info(log::kDownloader, "下载完成（水印已记录，便于泄露追溯）", {{"watermark", *watermark}, {"path", path.string()}});
  else
    log::info(log::kDownloader, "下载完成", {{"path", path.string()}});
  co_return path;
}

awaitable<bool> register_as_seed(const p2p::P2pNode& node, tracker::TrackerClient& tracker, const Manifest& m) {
  tracker::SeedRegisterReq req;
  req.chunks = collect_cached_indices(m);
  req.addrs = p2p::listen_addr_strings(node);
  req.peer_id = node.peer_id().to_base58();
  req.device_id = "";
  co_return co_await tracker::register_seeds(tracker, m.release_id, std::move(req));
}

}  // namespace kv::dl
