// The chunk cache: the one object that knows its layout.
//
// One file per cached chunk at <cache dir>/<release directory>/<chunk file>: the release directory
// is the release id passed through sanitize_file_name, the chunk file the index in decimal, padded
// with zeros to at least six digits, followed by ".part". A chunk file holds exactly the chunk's
// bytes. Chunks are written beside their final name and renamed into place, so a reader never sees
// a torn chunk file and a crashed writer never leaves a cut one; the temporary files ("." first,
// ".tmp" last) never parse as chunk files, so listings pass over any that a crash left behind.
//
// A ChunkCache is a value (the cache directory, nothing else): command flows build it once from
// the data directory and hand it to the chunk node, the download flow, `serve` and gc. Several
// may exist in one process (two nodes with two caches in one test). Every operation is
// synchronous; run it on a blocking pool where the caller must not stall.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

namespace fs = std::filesystem;

// One release directory of the cache, as a listing finds it.
struct CachedRelease {
  fs::path dir;      // the directory (below the cache directory)
  std::string name;  // its file name as text, anything that is not valid UTF-8 replaced
};

class ChunkCache {
 public:
  explicit ChunkCache(fs::path dir) : dir_(std::move(dir)) {}

  // The cache directory itself.
  const fs::path& dir() const { return dir_; }
  // The release directory's name: the release id passed through sanitize_file_name.
  static std::string release_dir_name(std::string_view release_id);
  fs::path release_dir(std::string_view release_id) const;
  // <cache>/<release directory>/<index, at least six digits>.part
  fs::path chunk_cache_path(std::string_view release_id, uint64_t index) const;
  // The index of a chunk file name: decimal digits (one leading "+" allowed) followed by ".part",
  // at least six characters in all; nothing for any other name.
  static std::optional<uint64_t> chunk_index_of(std::string_view file_name);

  // Creates the release directory and any missing parents; throws the file-system error without
  // context.
  void ensure_release_dir(std::string_view release_id) const;

  // The largest chunk file served raw: the 10 MiB cap of a chunk response (the chunk protocol's
  // kMaxResponseBytes, which the node checks against this). No response can carry more, even in
  // its shortest form (two text bytes per chunk byte, so at most about 5 MiB of chunk in fact), and
  // a web page's write-back is bounded by the same cap; a larger file is a broken or hostile entry,
  // refused before anything is allocated for it.
  static constexpr uint64_t kMaxServedChunkBytes = 10'485'760;

  // The chunk file's bytes as they are (no length or digest check), or nothing when it cannot be
  // read: absent, no permission, not a regular file after following links (a directory, a FIFO, a
  // device), or more than kMaxServedChunkBytes long. Never waits on a FIFO or a device, never
  // reads more than the bound (plus one byte).
  std::optional<std::vector<uint8_t>> read_cached_chunk(std::string_view release_id, uint64_t index) const;
  // The same into `out`, reusing its storage (or what `acquire` supplies, see read_file_into); false
  // (and `out` empty) when there is nothing to serve. `limit` replaces the bound for a reader whose
  // chunks come from a manifest rather than a response (kv::kNoReadLimit: none; the bundle's
  // assembly checks each chunk's length itself).
  bool read_cached_chunk_into(std::string_view release_id, uint64_t index, std::vector<uint8_t>& out,
                              std::vector<uint8_t> (*acquire)(size_t) = nullptr,
                              uint64_t limit = kMaxServedChunkBytes) const;

  // read_cached_chunk_into (with its bound) without waiting for the device (read_file_now): whether
  // the chunk was read, or nothing when only read_cached_chunk_into can tell.
  std::optional<bool> read_cached_chunk_now(std::string_view release_id, uint64_t index,
                                            std::vector<uint8_t>& out,
                                            std::vector<uint8_t> (*acquire)(size_t) = nullptr) const;

  // The chunk file's bytes only when the file (a regular one, as above) holds exactly `size` bytes
  // and then their SHA-256 equals `sha256` (compared without stopping at the first difference;
  // case-sensitive). A file of the wrong length is not read, let alone hashed. Not bounded by
  // kMaxServedChunkBytes: the manifest's size is the bound.
  std::optional<std::vector<uint8_t>> read_verified(std::string_view release_id, uint64_t index,
                                                    uint64_t size, std::string_view sha256) const;
  // The same into `out`, reusing its storage; false when the chunk does not verify.
  bool read_verified_into(std::string_view release_id, uint64_t index, uint64_t size, std::string_view sha256,
                          std::vector<uint8_t>& out) const;

  // Writes the chunk file (created or replaced) atomically: beside its final name, then renamed.
  // The release directory must exist. Throws the file-system error without context.
  void write_chunk(std::string_view release_id, uint64_t index, std::span<const uint8_t> bytes) const;

  // The release directories (entries that are directories, links to them included), in listing
  // order. A cache directory that does not exist (or is no directory) has none; one that exists and
  // cannot be listed throws the file-system error without context. Unreadable entries are skipped.
  std::vector<CachedRelease> list_releases() const;
  // The indices of the chunk files in a release directory, in listing order; only names count, not
  // the kind of entry. A directory that cannot be listed has none.
  std::vector<uint64_t> list_indices(const CachedRelease& release) const;

 private:
  fs::path dir_;
};

}  // namespace kv::app
