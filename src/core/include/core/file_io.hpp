// Whole-file reads and files that appear under their final name only once complete: the one file
// reader and the one file writer of the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/temp_file.hpp"

namespace kv {

namespace fs = std::filesystem;

// No bound on a read's length (read_whole_file's, and read_file_into's by default).
inline constexpr uint64_t kNoReadLimit = UINT64_MAX;

// Reads the whole file at `path` into `out`, reusing its storage, and reads to the end whatever the
// size said (the file may change meanwhile). Only a regular file is read (through links or not):
// the open never waits (a FIFO, a device), and anything else, a directory included, fails here.
// False when it cannot be opened or read, when `expected` is given and the file's size differs, and
// when the file holds more than `limit` bytes: such files are not read at all (one that grows past
// `limit` while being read fails there), and no more than `limit` + 1 bytes are ever allocated for
// them. When `out` has too little room for the size the metadata gives, `acquire(n)` (when given)
// supplies a buffer with room for n bytes, so that a caller can hand in pooled storage. The bytes
// `out` (or that buffer) already holds are overwritten, never zero-filled first; `out` ends with
// exactly the bytes read, and empty on failure.
bool read_file_into(const fs::path& path, std::vector<uint8_t>& out,
                    std::optional<uint64_t> expected = std::nullopt,
                    std::vector<uint8_t> (*acquire)(size_t) = nullptr, uint64_t limit = kNoReadLimit);

// What read_file_now did.
enum class ReadNow {
  done,         // read: `out` holds the file
  failed,       // read_file_into would fail too (no such file, not a regular file, too large, ...)
  would_block,  // only a read that may wait for the device can tell (`out` empty)
};

// read_file_into (no `expected` size) without ever waiting for a device: the path's lookup must be
// in the kernel's cache and the bytes in the page cache (Linux: openat2 RESOLVE_CACHED, preadv2
// RWF_NOWAIT), else it is would_block, as it always is where these calls are missing. For a
// thread that must not wait (a network thread) and hands the rest to one that may.
ReadNow read_file_now(const fs::path& path, std::vector<uint8_t>& out,
                      std::vector<uint8_t> (*acquire)(size_t) = nullptr, uint64_t limit = kNoReadLimit);

// The whole file at `path` as bytes in a string (a regular file only, as read_file_into reads it);
// throws kv::Error with the file-system error (no context).
std::string read_whole_file(const fs::path& path);

// A file written beside its final name and renamed into place by commit(), so that the final name
// only ever shows a complete file. The temporary (core/temp_file.hpp's name for `target`, in `dir`,
// created exclusively, never through a link) is held locked from its creation until it is renamed,
// so no sweep takes it while it is written, and it is removed unless commit() succeeded. A durable
// output starts write-back as it goes, is flushed to the device before the rename and its directory
// after it; a plain one is only renamed, which already keeps readers and a crashed process from ever
// leaving a cut file under the final name.
class PendingOutput {
 public:
  // Throws the file-system error without context.
  PendingOutput(const fs::path& dir, std::string_view target, bool durable = true, unsigned mode = 0644);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  // Throws the file-system error without context.
  void write(std::span<const uint8_t> b);
  const std::vector<uint8_t>& head() const { return head_; }
  uint64_t length() const { return length_; }
  // The temporary's path, and its open descriptor (for a caller that sets its mode).
  const fs::path& temp_path() const { return tmp_.path(); }
  int fd() const { return tmp_.fd(); }
  // Renames the temporary to `final_name` (a name in the same directory; a path's last part is
  // taken). A temporary that is no longer under its name fails with both paths and the step
  // (LockedTemp::rename_to); any other failure is the file-system error without context. On
  // failure the temporary is removed.
  void commit(const fs::path& final_name);

 private:
  LockedTemp tmp_;
  bool durable_ = true;
  bool committed_ = false;
  std::vector<uint8_t> head_;
  uint64_t length_ = 0;
};

// Writes `bytes` as the file at `path` (created or replaced) through a PendingOutput beside it
// (named for the file's own name), without flushing to the device. Throws the file-system error
// without context (or PendingOutput::commit's error for a temporary that was taken away).
void write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes);

}  // namespace kv
