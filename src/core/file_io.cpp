#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/temp_file.hpp"

namespace kv {

namespace {

// Reads the whole file at `p` into `out`; 0, or the errno of the failed open, size check (EFBIG for
// a size other than `expected`) or read.
int read_into(const fs::path& p, std::vector<uint8_t>& out, std::optional<uint64_t> expected,
              std::vector<uint8_t> (*acquire)(size_t)) {
  out.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  if (expected && static_cast<uint64_t>(st.st_size) != *expected) {
    ::close(fd);
    return EFBIG;
  }
  const size_t hint = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size, so that the first read can already see the end of the file.
  const size_t room = std::max<size_t>(hint, 4096) + 1;
  if (acquire && out.capacity() < room) out = acquire(room);
  size_t len = 0;
  out.resize(room);
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out.clear();
      return e;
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
                    std::vector<uint8_t> (*acquire)(size_t)) {
  return read_into(p, out, expected, acquire) == 0;
}

std::string read_whole_file(const fs::path& p) {
  std::vector<uint8_t> bytes;
  if (const int e = read_into(p, bytes, std::nullopt, nullptr); e != 0)
    throw io_error(std::error_code(e, std::generic_category()));
  return std::string(bytes.begin(), bytes.end());
}

PendingOutput::PendingOutput(fs::path tmp, bool durable) : tmp_(std::move(tmp)), durable_(durable) {
  // O_EXCL and O_NOFOLLOW: never an existing file, and never through a link planted under the name.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) throw io_error(std::error_code(errno, std::generic_category()));
}

PendingOutput::~PendingOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

void PendingOutput::write(std::span<const uint8_t> b) {
  if (head_.size() < 4)
    head_.insert(head_.end(), b.begin(), b.begin() + std::min<size_t>(4 - head_.size(), b.size()));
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
  if (durable_) os::start_writeback(fd_, at, len);
}

void PendingOutput::commit(const fs::path& final_path) {
  // Closed on every path, also when the flush failed.
  int err = durable_ && ::fsync(fd_) != 0 ? errno : 0;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) throw io_error(std::error_code(err, std::generic_category()));
  if (::rename(tmp_.c_str(), final_path.c_str()) != 0)
    throw io_error(std::error_code(errno, std::generic_category()));
  committed_ = true;
}

void write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  PendingOutput out(temp_path_beside(path), /*durable=*/false);
  out.write(bytes);
  out.commit(path);
}

}  // namespace kv
