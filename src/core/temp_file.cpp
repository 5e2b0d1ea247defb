#include "core/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr char kMark = '~';
constexpr std::string_view kSuffix = ".tmp";
// Creations tried before a writer gives up: a name taken already (random parts that met) or a
// sweep that got to a new file first. Either twice in a row is already all but impossible.
constexpr int kMaxCreateTries = 8;

// A decimal number in the whole unsigned 64-bit range (a random part has 20 digits about half the
// time); nothing for an empty text, any other character, or a value beyond 2^64 - 1.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// `count` decimal numbers separated by "-", exactly.
std::optional<std::vector<uint64_t>> numbers(std::string_view s, size_t count) {
  std::vector<uint64_t> out;
  for (;;) {
    const size_t dash = s.find('-');
    const auto n = decimal(s.substr(0, dash));
    if (!n || out.size() == count) return std::nullopt;
    out.push_back(*n);
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

[[noreturn]] void throw_errno(int e) {
  throw io_error(std::error_code(e, std::generic_category()));
}

// Takes a lock on the whole open file without waiting: exclusive (the writer's) or shared (a
// sweep's, which needs the file open for reading only and contends with the writer's all the same).
// 0, or -1 with errno (EAGAIN or EACCES: someone holds a lock that conflicts).
int try_lock(int fd, bool exclusive) {
#ifdef F_OFD_SETLK
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far it grows
  return ::fcntl(fd, F_OFD_SETLK, &fl);
#else
  return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
#endif
}

bool held_elsewhere(int e) {
  return e == EAGAIN || e == EACCES || e == EWOULDBLOCK;
}

// True when `name` in `dir_fd` is the open file `fd` (same device and inode, not a link to it) and
// that file is still linked.
bool name_leads_to(int dir_fd, const std::string& name, int fd) {
  struct stat mine {
  }, there{};
  if (::fstat(fd, &mine) != 0 || mine.st_nlink == 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int open_dir(const fs::path& dir, bool follow) {
  const fs::path& d = dir.empty() ? fs::path(".") : dir;
  return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

}  // namespace

std::string temp_file_name(std::string_view target, uint64_t random) {
  std::string name = ".";
  name += target;
  name += kMark;
  name += std::to_string(os::current_pid());
  name += '-';
  name += std::to_string(os::own_start_time().value_or(0));
  name += '-';
  name += std::to_string(random);
  name += kSuffix;
  return name;
}

uint64_t temp_random() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

std::optional<TempName> parse_temp_name(std::string_view name) {
  if (name.size() <= 1 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  const std::string_view body = name.substr(1, name.size() - 1 - kSuffix.size());

  if (const size_t mark = body.rfind(kMark); mark != std::string_view::npos) {
    // Only the current form carries the mark; a name with it that does not parse is no temporary.
    const auto n = numbers(body.substr(mark + 1), 3);
    if (!n || mark == 0) return std::nullopt;
    return TempName{std::string(body.substr(0, mark)), (*n)[0], (*n)[1], TempForm::current};
  }
  const size_t dot = body.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto n = numbers(body.substr(dot + 1), 2);
  if (!n) return std::nullopt;
  return TempName{std::string(body.substr(0, dot)), (*n)[0], std::nullopt, TempForm::old_beside};
}

bool writer_is_gone(const TempName& t) {
  // This process writes the current form only, always with its own start time: any other file
  // under its pid is a predecessor's whose pid was reused.
  if (t.pid == os::current_pid()) return !t.start || *t.start != os::own_start_time().value_or(0);
  if (!os::process_exists(t.pid)) return true;
  if (t.start && *t.start != 0) {
    // A start time that cannot be read now is taken as the writer's: kept rather than lost.
    const auto live = os::process_start_time(t.pid);
    if (live && *live != *t.start) return true;
  }
  return false;
}

LockedTemp::LockedTemp(const fs::path& dir, std::string_view target, mode_t mode) {
  // The writer's directory may be reached through a link (a downloads directory moved to another
  // disk): it is opened once and every step below goes through that descriptor.
  dir_fd_ = open_dir(dir, /*follow=*/true);
  if (dir_fd_ < 0) throw_errno(errno);
  for (int tries = 1;; ++tries) {
    std::string name = temp_file_name(target, temp_random());
    // O_EXCL and O_NOFOLLOW: never an existing file, and never through a link planted there.
    const int fd =
        ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int e = errno;
      if (e == EEXIST && tries < kMaxCreateTries) continue;
      ::close(dir_fd_);
      dir_fd_ = -1;
      throw_errno(e);
    }
    int lock_error = try_lock(fd, /*exclusive=*/true) == 0 ? 0 : errno;
    // A file system that keeps no locks (ENOLCK, EINVAL, EOPNOTSUPP) gives no sweep a lock either,
    // and a sweep removes nothing it has not locked: the file is as safe unlocked there.
    if (held_elsewhere(lock_error) || !name_leads_to(dir_fd_, name, fd)) {
      // A sweep took the new file's lock before this writer could (and may be removing it), or has
      // removed it already. Nothing is written yet: let this one go and start over. When the name
      // still leads here, removing it is this writer's to do (the sweep's re-check then fails).
      if (name_leads_to(dir_fd_, name, fd)) ::unlinkat(dir_fd_, name.c_str(), 0);
      ::close(fd);
      if (tries < kMaxCreateTries) continue;
      ::close(dir_fd_);
      dir_fd_ = -1;
      throw_errno(held_elsewhere(lock_error) ? lock_error : ENOENT);
    }
    fd_ = fd;
    name_ = std::move(name);
    path_ = dir / name_;
    return;
  }
}

LockedTemp::~LockedTemp() {
  close();
}

void LockedTemp::rename_to(std::string_view final_name) {
  const std::string to(final_name);
  const auto lost = [&](Error cause) {
    fs::path final_path = path_.parent_path() / to;
    return std::move(cause).context("改名临时文件失败: " + path_.string() + " -> " + final_path.string());
  };
  // Still locked, so no sweep of ours can have taken it; someone else may have (a person, another
  // program). Renaming whatever lies under the name now would put a stranger's file in place.
  if (!name_leads_to(dir_fd_, name_, fd_)) throw lost(Error("临时文件已被移除或替换"));
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, to.c_str()) != 0) {
    const int e = errno;
    if (e == ENOENT) throw lost(io_error(std::error_code(e, std::generic_category())));
    throw_errno(e);
  }
  name_.clear();  // no longer the temporary's to remove
}

void LockedTemp::sync_dir() const {
  if (dir_fd_ >= 0) ::fsync(dir_fd_);
}

void LockedTemp::discard() {
  // Removed while still locked: no sweep is in between.
  if (fd_ >= 0 && !name_.empty() && name_leads_to(dir_fd_, name_, fd_)) ::unlinkat(dir_fd_, name_.c_str(), 0);
  name_.clear();
  close();
}

void LockedTemp::close() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = dir_fd_ = -1;
}

namespace {

// Removes `name` from `dir_fd` when it is a regular file that no writer holds locked; its size.
std::optional<uint64_t> remove_if_unlocked(int dir_fd, const std::string& name) {
  // The kind is looked at before anything is opened: opening a device can have effects of its own.
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
    return std::nullopt;
  // O_NOFOLLOW: a link put there meanwhile is not opened; O_NONBLOCK: nor does a FIFO wait.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> removed;
  struct stat st {};
  // A writer holds its lock as long as it writes; a lock taken here means it is gone (or, for a
  // brand-new file, not there yet: that writer sees this and starts over, see the header). The
  // name is looked at again under the lock, so that what is removed is the file that was locked.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == before.st_dev &&
      st.st_ino == before.st_ino && try_lock(fd, /*exclusive=*/false) == 0 &&
      name_leads_to(dir_fd, name, fd) && ::unlinkat(dir_fd, name.c_str(), 0) == 0)
    removed = static_cast<uint64_t>(st.st_size);
  ::close(fd);  // the lock goes with it
  return removed;
}

}  // namespace

TempSweep remove_stale_temps(const fs::path& dir, TempFilter wanted) {
  TempSweep sweep;
  const int dir_fd = open_dir(dir, /*follow=*/false);
  if (dir_fd < 0) return sweep;
  std::vector<std::string> names;
  try {
    names = list_dir_names_at(dir_fd);
  } catch (const Error&) {
    names.clear();
  }
  for (const std::string& name : names) {
    const auto t = parse_temp_name(name);
    if (!t || !wanted(*t) || !writer_is_gone(*t)) continue;
    if (auto size = remove_if_unlocked(dir_fd, name)) {
      sweep.files += 1;
      sweep.bytes = saturating_add(sweep.bytes, *size);
    }
  }
  ::close(dir_fd);
  return sweep;
}

}  // namespace kv
