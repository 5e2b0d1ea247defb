#include "appdata/secret_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/error.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv::app {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::string read_whole_file(const std::filesystem::path& path) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw io_error(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open file");
  return std::string(std::istreambuf_iterator<char>(in), {});
#endif
}

void write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw io_error(std::error_code(errno, std::generic_category()));
  ::fchmod(fd, 0600);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw io_error(std::error_code(e, std::generic_category()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) throw io_error(std::error_code(errno, std::generic_category()));
#else
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("cannot create file");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw Error("cannot write file");
#endif
}

}  // namespace kv::app
