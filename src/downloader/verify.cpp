#include "downloader/verify.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "appdata/download_temp.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/temp_file.hpp"

namespace kv::dl {

namespace fs = std::filesystem;
using app::ChunkCache;
using tracker::ChunkMeta;
using tracker::Manifest;

namespace {

// The bundle output: the bytes are written on a second thread while the caller reads, verifies and
// hashes the next chunk. Three chunk buffers circulate between them, so memory stays at three
// chunks. The output file is created with the first bytes; an output failure is kept (and later
// bytes are dropped) until the caller asks for it after every check has passed.
class BundleStream {
 public:
  explicit BundleStream(fs::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~BundleStream() { close(); }

  // A buffer to fill with the next chunk (waits while every buffer is with the writer).
  std::vector<uint8_t> take() {
    std::unique_lock lk(mu_);
    if (made_ < 3) {
      ++made_;
      return {};
    }
    cv_.wait(lk, [&] { return !free_.empty(); });
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Hands a filled buffer over to be written.
  void put(std::vector<uint8_t> full) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(full));
    cv_.notify_all();
  }
  // A buffer the caller filled but does not emit.
  void give_back(std::vector<uint8_t> b) {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(b));
    cv_.notify_all();
  }

  // Waits for everything handed over; then the output is final.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::optional<PendingOutput>& output() { return out_; }
  std::optional<Error>& output_error() { return output_error_; }

 private:
  void run() {
    for (;;) {
      std::vector<uint8_t> b;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
      emit(b);
      give_back(std::move(b));
    }
  }
  void emit(const std::vector<uint8_t>& bytes) {
    if (output_error_) return;
    try {
      if (!out_) out_.emplace(dir_, app::kBundleTempTarget);
      out_->write(bytes);
    } catch (const Error& e) {
      output_error_ = e;
    }
  }

  fs::path dir_;
  std::optional<PendingOutput> out_;
  std::optional<Error> output_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> free_;
  int made_ = 0;
  bool closed_ = false;
  std::thread thread_;  // last: started once everything above exists
};

std::string missing_text(uint64_t index) {
  return "分片 " + std::to_string(index) + " 缺失或校验不通过";
}
constexpr const char* kRejected = "整包验签失败，下载结果被拒绝";

}  // namespace

uint64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
}

std::optional<std::vector<uint8_t>> load_verified_chunk(const ChunkCache& cache,
                                                        const std::string& release_id,
                                                        const ChunkMeta& meta) {
  return cache.read_verified(release_id, meta.index, meta.size, meta.sha256);
}

std::vector<uint64_t> collect_cached_indices(const ChunkCache& cache, const Manifest& manifest) {
  std::vector<uint64_t> out;
  for (const auto& c : manifest.chunks)
    if (load_verified_chunk(cache, manifest.release_id, c)) out.push_back(c.index);
  return out;
}

void ensure_release_cache_dir(const ChunkCache& cache, const std::string& release_id) {
  cache.ensure_release_dir(release_id);
}

BundleAssembler::BundleAssembler(const Manifest& m, size_t chunk_count, Sink sink)
    : m_(m), sink_(std::move(sink)) {
  if (chunk_count != m.chunks.size())
    throw Error("分片数量不符: 期望 " + std::to_string(m.chunks.size()) + " 实得 " +
                std::to_string(chunk_count));
  for (const auto& c : m.chunks) first_.emplace(c.index, &c);
}

void BundleAssembler::add(uint64_t index, std::vector<uint8_t> bytes) {
  auto it = first_.find(index);
  if (it == first_.end()) throw Error("manifest 缺少分片 " + std::to_string(index));
  const ChunkMeta& e = *it->second;
  if (bytes.size() != e.size)
    throw Error("分片 " + std::to_string(index) + " 长度不符: 期望 " + std::to_string(e.size) + " 实得 " +
                std::to_string(bytes.size()));
  if (!digest_equal(sha256_hex(bytes), e.sha256))
    throw Error("分片 " + std::to_string(index) + " SHA256 不符（可能被投毒）");
  add_verified(std::move(bytes));
}

void BundleAssembler::add_verified(std::vector<uint8_t> bytes) {
  bundle_.update(bytes);
  sink_(std::move(bytes));
}

void BundleAssembler::finish() {
  std::string got = bundle_.hex();
  if (!digest_equal(got, m_.bundle_sha256))
    throw Error("整包 SHA256 不符: 期望 " + m_.bundle_sha256 + " 实得 " + got);
}

std::vector<uint8_t> assemble_bundle(const Manifest& m,
                                     const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> out;
  auto to_memory = [&out](std::vector<uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  BundleAssembler assembler(m, chunks.size(), to_memory);
  std::vector<const std::pair<uint64_t, std::vector<uint8_t>>*> order;
  for (const auto& p : chunks) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.reserve(static_cast<size_t>(std::min<uint64_t>(m.total_size, 1ull << 30)));
  for (auto* p : order) assembler.add(p->first, p->second);
  assembler.finish();
  return out;
}

std::string bundle_extension(std::span<const uint8_t> h, uint64_t n) {
  auto starts = [&](std::initializer_list<uint8_t> p) {
    return h.size() >= p.size() && std::equal(p.begin(), p.end(), h.begin());
  };
  if (n < 2) return "bin";
  if (starts({0x4D, 0x5A})) return "exe";
  bool gz = starts({0x1F, 0x8B});
  if (n < 4) return gz ? "gz" : "bin";
  if (starts({0x7F, 0x45, 0x4C, 0x46})) return "";
  if (starts({0xCF, 0xFA, 0xED, 0xFE}) || starts({0xFE, 0xED, 0xFA, 0xCF})) return "dmg";
  if (starts({0x50, 0x4B, 0x03, 0x04})) return "zip";
  return gz ? "gz" : "bin";
}

std::string bundle_file_name(std::string_view app_name, std::string_view version, std::string_view ext) {
  std::string name = app::to_safe_name(app_name) + "-" + app::to_safe_name(version);
  // Every temporary's name begins with "." (core/temp_file.hpp); a finished file's never does, so
  // none can be taken for one (nor is one hidden). A sanitised app name may begin with it (".download",
  // "..a"): its first character is written "_" instead, as the sanitiser writes what it refuses.
  if (name.front() == '.') name.front() = '_';
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return name;
}

fs::path finish_download(const ChunkCache& cache, const fs::path& downloads_dir, const Manifest& m) {
  bool ascending = true;
  for (size_t i = 1; i < m.chunks.size(); ++i)
    if (m.chunks[i].index <= m.chunks[i - 1].index) ascending = false;

  // Temporaries of outputs whose process died (killed mid-write) go first: nothing else would
  // ever remove them. So do those of chunk writes into this release that were cut short.
  // Neither sweep follows a link in the directory's place: what lies behind it is not ours.
  app::remove_stale_download_temps(downloads_dir);
  remove_stale_temps(cache.release_dir(m.release_id), app::is_chunk_temp);
  BundleStream stream(downloads_dir);
  auto to_output = [&stream](std::vector<uint8_t> b) { stream.put(std::move(b)); };
  BundleAssembler assembler(m, m.chunks.size(), to_output);

  // Pass 1: every chunk must read back verified, in manifest order. When the manifest lists its
  // chunks in strictly ascending index order (the normal case), each entry is the first and only one
  // of its index, so the assembly's per-chunk checks are exactly this read's: the same read feeds
  // the assembly, in index order.
  for (const auto& c : m.chunks) {
    auto b = stream.take();
    if (!cache.read_verified_into(m.release_id, c.index, c.size, c.sha256, b)) {
      stream.give_back(std::move(b));
      throw Error(missing_text(c.index));
    }
    if (ascending)
      assembler.add_verified(std::move(b));
    else
      stream.give_back(std::move(b));
  }
  if (!ascending) {
    // Pass 2: the chunks in stable index order, through the assembly's checks.
    std::vector<size_t> order(m.chunks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return m.chunks[a].index < m.chunks[b].index; });
    for (size_t i : order) {
      const auto& c = m.chunks[i];
      auto b = stream.take();
      if (!cache.read_cached_chunk_into(m.release_id, c.index, b, nullptr, kNoReadLimit)) {
        stream.give_back(std::move(b));
        throw Error(missing_text(c.index));  // gone since pass 1
      }
      try {
        assembler.add(c.index, std::move(b));
      } catch (const Error& e) {
        throw e.context(kRejected);
      }
    }
  }
  stream.close();
  try {
    assembler.finish();
  } catch (const Error& e) {
    throw e.context(kRejected);
  }
  auto& out = stream.output();
  auto& output_error = stream.output_error();
  if (!output_error && !out) {
    try {
      out.emplace(downloads_dir, app::kBundleTempTarget);  // an empty bundle
    } catch (const Error& e) {
      output_error = e;
    }
  }
  if (output_error) throw *output_error;

  const std::string name = bundle_file_name(m.app, m.version, bundle_extension(out->head(), out->length()));
  fs::path path = downloads_dir / name;
  out->commit(path);
  return path;
}

}  // namespace kv::dl
