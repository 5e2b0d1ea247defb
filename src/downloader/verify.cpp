#include "downloader/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "appdata/download_temp.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"

namespace kv::dl {

namespace fs = std::filesystem;
using tracker::ChunkMeta;
using tracker::Manifest;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const uint8_t* md, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Incremental SHA-256 for the bundle digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  }
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::string hex() {
    uint8_t md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return to_hex(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Reads the whole file at `p` into `out` (reusing its storage); false when it cannot be opened or
// read, or when its size is not `expected` (such a file is not read at all).
bool read_file_into(const fs::path& p, std::vector<uint8_t>& out, uint64_t expected) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != expected) {
    ::close(fd);
    return false;
  }
  // Read to the end, whatever the size said: the file may have changed since.
  size_t len = 0;
  out.resize(std::max<size_t>(static_cast<size_t>(expected), 4096) + 1);
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return true;
}

// The verified-read rule: length first (a file of the wrong length is not hashed), then digest.
bool verified(const std::vector<uint8_t>& bytes, const ChunkMeta& meta) {
  return bytes.size() == meta.size && digest_equal(sha256_hex(bytes), meta.sha256);
}

// Writes the bundle beside its final name and renames it into place once verified. The temporary
// file is removed unless commit() succeeded; one left behind by a process that was killed is named
// by that process (app::download_temp_name) and removed by the next output or gc.
class PendingOutput {
 public:
  explicit PendingOutput(const fs::path& dir) {
    std::random_device rd;
    tmp_ = dir / app::download_temp_name((static_cast<uint64_t>(rd()) << 32) | rd());
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw io_error(std::error_code(errno, std::generic_category()));
  }
  ~PendingOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }
  void write(std::span<const uint8_t> b) {
    if (head_.size() < 4) head_.insert(head_.end(), b.begin(), b.begin() + std::min<size_t>(4 - head_.size(), b.size()));
    const uint64_t at = length_;
    const size_t len = b.size();
    length_ += b.size();
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw io_error(std::error_code(errno, std::generic_category()));
      }
      b = b.subspan(static_cast<size_t>(n));
    }
    // Starts writing these bytes back now, so that the flush before the rename has little left.
    if (len > 0) ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
  }
  const std::vector<uint8_t>& head() const { return head_; }
  uint64_t length() const { return length_; }
  void commit(const fs::path& final_path) {
    // Closed on every path, also when the flush failed.
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err != 0) throw io_error(std::error_code(err, std::generic_category()));
    if (::rename(tmp_.c_str(), final_path.c_str()) != 0)
      throw io_error(std::error_code(errno, std::generic_category()));
    committed_ = true;
  }

 private:
  fs::path tmp_;
  int fd_ = -1;
  bool committed_ = false;
  std::vector<uint8_t> head_;
  uint64_t length_ = 0;
};

// The bundle digest and output: the caller hashes each chunk in, and the bytes are written on a
// second thread while the caller reads and verifies the next chunk. Three chunk buffers circulate
// between them, so memory stays at three chunks. The output file is created with the first bytes;
// an output failure is kept (and later bytes are dropped) until the caller asks for it after every
// check has passed.
class BundleStream {
 public:
  explicit BundleStream(fs::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~BundleStream() {
    close();
  }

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
  // Hashes a filled buffer in and hands it over to be written.
  void put(std::vector<uint8_t> full) {
    bundle_.update(full);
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

  // Waits for everything handed over; then the digest and the output are final.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::string digest() { return bundle_.hex(); }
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
      if (!out_) out_.emplace(dir_);
      out_->write(bytes);
    } catch (const Error& e) {
      output_error_ = e;
    }
  }

  fs::path dir_;
  Sha256 bundle_;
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

std::string missing_text(uint64_t index) { return "分片 " + std::to_string(index) + " 缺失或校验不通过"; }
constexpr const char* kRejected = "整包验签失败，下载结果被拒绝";

// The assembly's per-chunk checks against the first manifest entry with the pair's index.
void check_pair(const Manifest& m, uint64_t index, const std::vector<uint8_t>& bytes,
                const std::map<uint64_t, const ChunkMeta*>& first_entry) {
  auto it = first_entry.find(index);
  if (it == first_entry.end()) throw Error("manifest 缺少分片 " + std::to_string(index));
  const ChunkMeta& e = *it->second;
  if (bytes.size() != e.size)
    throw Error("分片 " + std::to_string(index) + " 长度不符: 期望 " + std::to_string(e.size) + " 实得 " +
                std::to_string(bytes.size()));
  if (!digest_equal(sha256_hex(bytes), e.sha256))
    throw Error("分片 " + std::to_string(index) + " SHA256 不符（可能被投毒）");
  (void)m;
}

std::map<uint64_t, const ChunkMeta*> first_entries(const Manifest& m) {
  std::map<uint64_t, const ChunkMeta*> first;
  for (const auto& c : m.chunks) first.emplace(c.index, &c);
  return first;
}

}  // namespace

uint64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return to_hex(md, n);
}

bool digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::vector<uint8_t>> load_verified_chunk(const std::string& release_id, const ChunkMeta& meta) {
  std::vector<uint8_t> bytes;
  if (!read_file_into(app::chunk_cache_path(release_id, meta.index), bytes, meta.size) || !verified(bytes, meta))
    return std::nullopt;
  return bytes;
}

std::vector<uint64_t> collect_cached_indices(const Manifest& manifest) {
  std::vector<uint64_t> out;
  for (const auto& c : manifest.chunks)
    if (load_verified_chunk(manifest.release_id, c)) out.push_back(c.index);
  return out;
}

void ensure_release_cache_dir(const std::string& release_id) {
  std::error_code ec;
  fs::create_directories(app::cache_dir() / app::to_safe_name(release_id), ec);
  if (ec) throw io_error(ec);
}

std::vector<uint8_t> assemble_bundle(const Manifest& m,
                                     const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks) {
  if (chunks.size() != m.chunks.size())
    throw Error("分片数量不符: 期望 " + std::to_string(m.chunks.size()) + " 实得 " + std::to_string(chunks.size()));
  std::vector<const std::pair<uint64_t, std::vector<uint8_t>>*> order;
  for (const auto& p : chunks) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  auto first = first_entries(m);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(m.total_size, 1ull << 30)));
  for (auto* p : order) {
    check_pair(m, p->first, p->second, first);
    out.insert(out.end(), p->second.begin(), p->second.end());
  }
  std::string got = sha256_hex(out);
  if (!digest_equal(got, m.bundle_sha256))
    throw Error("整包 SHA256 不符: 期望 " + m.bundle_sha256 + " 实得 " + got);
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

fs::path finish_download(const Manifest& m) {
  // Pass 1: every chunk must read back verified, in manifest order. When the manifest lists its
  // chunks in strictly ascending index order (the normal case) the same read also feeds the output,
  // because the assembly's per-chunk checks are then exactly these checks.
  bool ascending = true;
  for (size_t i = 1; i < m.chunks.size(); ++i)
    if (m.chunks[i].index <= m.chunks[i - 1].index) ascending = false;

  // Temporaries of outputs whose process died (killed mid-write) go first: nothing else would
  // ever remove them.
  app::remove_stale_download_temps(app::downloads_dir());
  BundleStream stream(app::downloads_dir());
  // Reads the chunk of `c` into a buffer from the stream; nothing when it does not verify.
  auto load = [&](const ChunkMeta& c) -> std::optional<std::vector<uint8_t>> {
    auto b = stream.take();
    if (read_file_into(app::chunk_cache_path(m.release_id, c.index), b, c.size) && verified(b, c)) return b;
    stream.give_back(std::move(b));
    return std::nullopt;
  };

  for (const auto& c : m.chunks) {
    auto bytes = load(c);
    if (!bytes) throw Error(missing_text(c.index));
    if (ascending)
      stream.put(std::move(*bytes));
    else
      stream.give_back(std::move(*bytes));
  }
  if (!ascending) {
    // Pass 2: the chunks in stable index order, each checked against the first manifest entry with
    // its index.
    std::vector<size_t> order(m.chunks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return m.chunks[a].index < m.chunks[b].index; });
    auto first = first_entries(m);
    for (size_t i : order) {
      const auto& c = m.chunks[i];
      auto bytes = load(c);
      if (!bytes) throw Error(missing_text(c.index));  // changed since pass 1
      try {
        check_pair(m, c.index, *bytes, first);
      } catch (const Error& e) {
        throw e.context(kRejected);
      }
      stream.put(std::move(*bytes));
    }
  }
  stream.close();
  std::string got = stream.digest();
  if (!digest_equal(got, m.bundle_sha256))
    throw Error("整包 SHA256 不符: 期望 " + m.bundle_sha256 + " 实得 " + got).context(kRejected);
  auto& out = stream.output();
  auto& output_error = stream.output_error();
  if (!output_error && !out) {
    try {
      out.emplace(app::downloads_dir());  // an empty bundle
    } catch (const Error& e) {
      output_error = e;
    }
  }
  if (output_error) throw *output_error;

  std::string name = app::to_safe_name(m.app) + "-" + app::to_safe_name(m.version);
  std::string ext = bundle_extension(out->head(), out->length());
  if (!ext.empty()) name += "." + ext;
  fs::path path = app::downloads_dir() / name;
  out->commit(path);
  return path;
}

}  // namespace kv::dl
