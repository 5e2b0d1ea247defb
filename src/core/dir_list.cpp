#include "core/dir_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.hpp"

namespace kv {

namespace {

// Failed reads tolerated in one listing. A read error leaves the stream where it was, so the next
// read tries again; a directory that fails every time must still end.
constexpr int kMaxFailedReads = 16;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

template <class F>
void read_names(DIR* d, F&& each) {
  int failed = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno == 0 || ++failed > kMaxFailedReads) break;
      continue;  // this entry could not be read: go on with the next
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    each(e->d_name);
  }
}

[[noreturn]] void throw_errno() {
  throw io_error(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::vector<std::filesystem::path> list_dir_entries(const std::filesystem::path& dir) {
  DirStream d(::opendir(dir.c_str()));
  if (!d) throw_errno();
  std::vector<std::filesystem::path> entries;
  read_names(d.get(), [&](const char* name) { entries.push_back(dir / name); });
  return entries;
}

std::vector<std::string> list_dir_names_at(int dir_fd) {
  // "." below the descriptor: the same directory (no path is looked up again), with a position of
  // its own.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno();
  DirStream d(::fdopendir(fd));
  if (!d) {
    const int e = errno;
    ::close(fd);
    errno = e;
    throw_errno();
  }
  std::vector<std::string> names;
  read_names(d.get(), [&](const char* name) { names.emplace_back(name); });
  return names;
}

}  // namespace kv
