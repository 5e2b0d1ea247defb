#include "appdata/secret_file.hpp"

#include <cerrno>
#include <string>

#include "appdata/download_temp.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/temp_file.hpp"

#include <sys/stat.h>

namespace kv::app {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

void write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // What an earlier writer killed between its create and its rename left beside the file.
  remove_stale_temps(dir, is_data_file_temp);
  // Created 0600 exclusively under a fresh name, never through a link planted there, and locked
  // until it is renamed over the file; flushed before the rename and the directory after it.
  PendingOutput out(dir, path.filename().native(), /*durable=*/true, 0600);
  // The umask may have narrowed the mode further, never widened it; this makes it exactly 0600.
  if (::fchmod(out.fd(), 0600) != 0) throw io_error(std::error_code(errno, std::generic_category()));
  out.write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  out.commit(path);
}

}  // namespace kv::app
