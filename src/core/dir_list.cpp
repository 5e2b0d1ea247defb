#include "core/dir_list.hpp"

#include <dirent.h>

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

}  // namespace

std::vector<std::filesystem::path> list_dir_entries(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) throw io_error(std::error_code(errno, std::generic_category()));
  std::vector<std::filesystem::path> entries;
  int failed = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno == 0 || ++failed > kMaxFailedReads) break;
      continue;  // this entry could not be read: go on with the next
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(dir / e->d_name);
  }
  return entries;
}

}  // namespace kv
