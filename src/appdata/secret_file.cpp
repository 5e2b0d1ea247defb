#include "appdata/secret_file.hpp"

#include <cerrno>
#include <string>

#include "appdata/download_temp.hpp"
#include "core/error.hpp"
#include "core/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::app {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

void write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [](int e) { return io_error(std::error_code(e, std::generic_category())); };
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // What an earlier writer killed between its create and its rename left beside the file.
  remove_stale_temps(dir, is_data_file_temp);
  // O_EXCL with a random name: never an existing file, and never through a link planted there.
  std::filesystem::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    tmp = temp_path_beside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || tries == 8)) throw fail(errno);
  }
  // The umask may have narrowed the mode further, never widened it; this makes it exactly 0600.
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  while (err == 0 && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw fail(err);
  }
  // The rename itself reaches the disk with the directory (fsync(2): the directory entry needs
  // its own flush). The file is in place already; a failure here is not the write's.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kv::app
