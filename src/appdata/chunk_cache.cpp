/*
 * Maps releases and chunk indices to files under the cache directory dir_: a release gets a
 * directory named by sanitize_file_name of its id, a chunk a file named by its zero-padded index
 * plus ".part". Writes go through write_file_atomic. Reads come in a plain form, a non-blocking
 * form capped at kMaxServedChunkBytes, and a verified form that checks size and then SHA-256.
 * list_releases and list_indices turn the directory tree back into release names and indices; gc
 * walks the former.
 */
#include "appdata/chunk_cache.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "appdata/paths.hpp"
#include "core/digest.hpp"
#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace kv::app {

namespace {

constexpr std::string_view kChunkSuffix = ".part";

// The file name as text, with anything that is not valid Unicode replaced.
std::string name_text(const fs::path& p) {
#ifdef _WIN32
  try {
    const auto u8 = p.filename().u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
#else
  return text::utf8_lossy(p.filename().native());
#endif
}

}  // namespace

std::string ChunkCache::release_dir_name(std::string_view release_id) {
  return sanitize_file_name(release_id);
}

fs::path ChunkCache::release_dir(std::string_view release_id) const {
  return dir_ / release_dir_name(release_id);
}

fs::path ChunkCache::chunk_cache_path(std::string_view release_id, uint64_t index) const {
  // The width is a minimum: index 42 gives "000042.part", index 1234567 gives "1234567.part".
  return release_dir(release_id) / fmt::format("{:06}{}", index, kChunkSuffix);
}

std::optional<uint64_t> ChunkCache::chunk_index_of(std::string_view name) {
  // The size test keeps at least one character before ".part", so ".part" alone is refused.
  if (name.size() < 6 || name.size() < kChunkSuffix.size() ||
      name.substr(name.size() - kChunkSuffix.size()) != kChunkSuffix)
    return std::nullopt;
  std::string_view num = name.substr(0, name.size() - kChunkSuffix.size());
  // from_chars takes no sign, so a leading "+" is stripped by hand: "+7.part" gives 7, and
  // "+.part" is refused once the sign is gone.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  uint64_t v = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  // Overflow, a "-" sign and trailing text ("12a.part") are all refused; unpadded names such as
  // "7.part" are accepted.
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

void ChunkCache::ensure_release_dir(std::string_view release_id) const {
  std::error_code ec;
  // Parents are created as well, and a directory that already exists is not an error.
  fs::create_directories(release_dir(release_id), ec);
  if (ec) throw io_error(ec);
}

std::optional<std::vector<uint8_t>> ChunkCache::read_cached_chunk(std::string_view release_id,
                                                                  uint64_t index) const {
  std::vector<uint8_t> bytes;
  if (!read_cached_chunk_into(release_id, index, bytes)) return std::nullopt;
  return bytes;
}

bool ChunkCache::read_cached_chunk_into(std::string_view release_id, uint64_t index,
                                        std::vector<uint8_t>& out, std::vector<uint8_t> (*acquire)(size_t),
                                        uint64_t limit) const {
  return read_file_into(chunk_cache_path(release_id, index), out, std::nullopt, acquire, limit);
}

std::optional<bool> ChunkCache::read_cached_chunk_now(std::string_view release_id, uint64_t index,
                                                      std::vector<uint8_t>& out,
                                                      std::vector<uint8_t> (*acquire)(size_t)) const {
  // Three outcomes: true when read, false when the read failed, nullopt when it would block.
  switch (read_file_now(chunk_cache_path(release_id, index), out, acquire, kMaxServedChunkBytes)) {
    case ReadNow::done:
      return true;
    case ReadNow::failed:
      return false;
    case ReadNow::would_block:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ChunkCache::read_verified(std::string_view release_id, uint64_t index,
                                                              uint64_t size, std::string_view sha256) const {
  std::vector<uint8_t> bytes;
  if (!read_verified_into(release_id, index, size, sha256, bytes)) return std::nullopt;
  return bytes;
}

bool ChunkCache::read_verified_into(std::string_view release_id, uint64_t index, uint64_t size,
                                    std::string_view sha256, std::vector<uint8_t>& out) const {
  // Length first: the reader refuses a file of another size before reading it.
  return read_file_into(chunk_cache_path(release_id, index), out, size) && out.size() == size &&
         digest_equal(sha256_hex(out), sha256);
}

void ChunkCache::write_chunk(std::string_view release_id, uint64_t index,
                             std::span<const uint8_t> bytes) const {
  write_file_atomic(chunk_cache_path(release_id, index), bytes);
}

// A missing cache directory yields no releases, while a listing error of an existing one
// propagates. is_directory follows links, so a link to a directory is listed as a release.
std::vector<CachedRelease> ChunkCache::list_releases() const {
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return {};
  std::vector<CachedRelease> out;
  for (fs::path& entry : list_dir_entries(dir_)) {
    if (!fs::is_directory(entry, ec)) continue;  // files beside the release directories are not releases
    std::string name = name_text(entry);
    out.push_back(CachedRelease{std::move(entry), std::move(name)});
  }
  return out;
}

std::vector<uint64_t> ChunkCache::list_indices(const CachedRelease& release) const {
  // An unlistable release directory yields no indices rather than an error. Names not of chunk
  // shape are skipped, and indices come in listing order.
  std::vector<fs::path> entries;
  try {
    entries = list_dir_entries(release.dir);
  } catch (const Error&) {
    return {};
  }
  std::vector<uint64_t> out;
  for (const fs::path& file : entries)
    if (auto idx = chunk_index_of(name_text(file))) out.push_back(*idx);
  return out;
}

}  // namespace kv::app
