#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/temp_file.hpp"

namespace kv {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens for reading; with `now`, only when every component of the path is in the kernel's lookup
// cache (openat2 with RESOLVE_CACHED, Linux 5.12): EAGAIN when the lookup would have to read the
// device, and also where the call is missing or refused.
int open_for_read(const fs::path& p, bool now) {
  if (!now) return ::open(p.c_str(), kOpenFlags);
#ifdef __linux__
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EINVAL || errno == EPERM)) errno = EAGAIN;
  return static_cast<int>(fd);
#else
  errno = EAGAIN;
  return -1;
#endif
}

// One read at `offset`; with `now`, only of bytes in the page cache (preadv2 with RWF_NOWAIT):
// EAGAIN when the rest would have to come from the device, and where the flag is not supported.
ssize_t read_some(int fd, uint8_t* at, size_t n, size_t offset, bool now) {
  if (!now) return ::read(fd, at, n);
#ifdef __linux__
  iovec iov{at, n};
  const ssize_t r = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  if (r < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) errno = EAGAIN;
  return r;
#else
  errno = EAGAIN;
  return -1;
#endif
}

// Reads the whole file at `p` into `out`; 0, or the errno of the failed open, type check (EISDIR
// for a directory, EINVAL for anything else that is not a regular file), size check (EFBIG for a
// size other than `expected`, or above `limit` whether the metadata or the read says so) or read.
//
// Only regular files are read, reached through links or not. The open does not wait: O_NONBLOCK
// keeps a FIFO's open from waiting for a writer (for ever, when none comes) and a device's from
// waiting for its line, and it changes nothing for a regular file; the type is then checked on the
// open descriptor, so what is checked is what would be read. A device would otherwise be read as a
// file: /dev/zero never ends.
//
// The bytes already in `out` (and those of the buffer `acquire` hands over) are scratch space: the
// read overwrites them and `out` is cut to the length read, so no byte of an earlier content
// survives and only room that no earlier use reached is zero-filled before it is read into. On
// failure `out` is left empty.
//
// With `now`, nothing waits for the device either: EAGAIN as soon as the lookup or the bytes are
// not in memory.
int read_into(const fs::path& p, std::vector<uint8_t>& out, std::optional<uint64_t> expected, uint64_t limit,
              std::vector<uint8_t> (*acquire)(size_t), bool now = false) {
  const int fd = open_for_read(p, now);
  if (fd < 0) {
    out.clear();
    return errno;
  }
  auto fail = [&](int e) {
    ::close(fd);
    out.clear();
    return e;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (expected && size != *expected) return fail(EFBIG);
  if (size > limit) return fail(EFBIG);
  // Never more than one byte past the limit: that byte tells a file that grew past it meanwhile.
  const uint64_t cap = std::min<uint64_t>(limit, SIZE_MAX - 1) + 1;
  // One byte more than the size, so that the first read can already see the end of the file.
  size_t room = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 4096) + 1, cap));
  if (out.size() < room) {
    if (acquire && out.capacity() < room) out = acquire(room);
    out.resize(room);
  }
  size_t len = 0;
  for (;;) {
    if (len == room) {
      if (room >= cap) return fail(EFBIG);  // grew past the limit while being read
      room = static_cast<size_t>(std::min<uint64_t>(uint64_t{room} * 2, cap));
      if (out.size() < room) out.resize(room);
    }
    const ssize_t n = read_some(fd, out.data() + len, room - len, len, now);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return 0;
}

}  // namespace

bool read_file_into(const fs::path& p, std::vector<uint8_t>& out, std::optional<uint64_t> expected,
                    std::vector<uint8_t> (*acquire)(size_t), uint64_t limit) {
  return read_into(p, out, expected, limit, acquire) == 0;
}

ReadNow read_file_now(const fs::path& p, std::vector<uint8_t>& out, std::vector<uint8_t> (*acquire)(size_t),
                      uint64_t limit) {
  const int e = read_into(p, out, std::nullopt, limit, acquire, /*now=*/true);
  if (e == 0) return ReadNow::done;
  return e == EAGAIN ? ReadNow::would_block : ReadNow::failed;
}

std::string read_whole_file(const fs::path& p) {
  std::vector<uint8_t> bytes;
  if (const int e = read_into(p, bytes, std::nullopt, kNoReadLimit, nullptr); e != 0)
    throw io_error(std::error_code(e, std::generic_category()));
  return std::string(bytes.begin(), bytes.end());
}

PendingOutput::PendingOutput(const fs::path& dir, std::string_view target, bool durable, unsigned mode)
    : tmp_(dir, target, static_cast<mode_t>(mode)), durable_(durable) {}

PendingOutput::~PendingOutput() {
  if (!committed_) tmp_.discard();
}

void PendingOutput::write(std::span<const uint8_t> b) {
  if (head_.size() < 4)
    head_.insert(head_.end(), b.begin(), b.begin() + std::min<size_t>(4 - head_.size(), b.size()));
  const uint64_t at = length_;
  const size_t len = b.size();
  length_ += b.size();
  while (!b.empty()) {
    ssize_t n = ::write(tmp_.fd(), b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(std::error_code(errno, std::generic_category()));
    }
    b = b.subspan(static_cast<size_t>(n));
  }
  // Starts writing these bytes back now, so that the flush before the rename has little left.
  if (durable_) os::start_writeback(tmp_.fd(), at, len);
}

void PendingOutput::commit(const fs::path& final_name) {
  if (durable_ && ::fsync(tmp_.fd()) != 0) throw io_error(std::error_code(errno, std::generic_category()));
  // Renamed before it is closed: the lock is the file's until it no longer bears a temporary's name.
  tmp_.rename_to(final_name.filename().native());
  committed_ = true;
  if (durable_) tmp_.sync_dir();
  // A close that fails now changes nothing: the bytes of a durable output are on the device, and a
  // plain one (a chunk) that the system lost fails its verified read and is fetched again.
  tmp_.close();
}

void write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  PendingOutput out(path.parent_path(), path.filename().native(), /*durable=*/false);
  out.write(bytes);
  out.commit(path);
}

}  // namespace kv
