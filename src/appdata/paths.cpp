/*
 * Works out every path in the data directory again on each call and creates the directory tree on
 * demand. It also turns arbitrary text into one file-name component that cannot climb out of its
 * directory.
 */
#include "appdata/paths.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace kv::app {

namespace {

constexpr const char* kDataDirName = "kevantor-p2p-data";

// The environment variable's value when it is set (an empty value included).
std::optional<fs::path> data_dir_from_env() {
  // A set variable wins even when its value is empty, and the empty path then makes every name
  // below it relative to the current directory.
  const char* v = std::getenv("KEVANTOR_P2P_DATA");
  if (v == nullptr) return std::nullopt;
  return fs::path(v);
}

// create_directories, except that the empty path (the current directory) already exists.
void create_dir_all(const fs::path& p) {
  // An empty path is treated as already existing, so the empty-environment case creates nothing at
  // the top level.
  if (p.empty()) return;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw io_error(ec);
}

}  // namespace

fs::path data_dir() {
  if (auto from_env = data_dir_from_env()) return *from_env;
  // Without a known executable directory, the data directory falls back to one relative to the
  // current directory.
  if (auto exe = os::executable_path()) {
    if (exe->has_parent_path()) return exe->parent_path() / kDataDirName;
  }
  return fs::path(".") / kDataDirName;
}

fs::path config_path() {
  return data_dir() / "config.json";
}
fs::path identity_path() {
  return data_dir() / "identity.proto";
}
fs::path state_db_path() {
  return data_dir() / "state.db";
}
fs::path cache_dir() {
  return data_dir() / "cache";
}
fs::path downloads_dir() {
  return data_dir() / "downloads";
}

void ensure_data_dirs() {
  const fs::path base = data_dir();
  create_dir_all(base);
  create_dir_all(base / "cache");
  create_dir_all(base / "downloads");
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool only_dots = true;
  while (!name.empty()) {
    // Each step covers one whole UTF-8 scalar, so a multi-byte character such as "é" (two bytes)
    // becomes a single "_".
    const text::Utf8Step step = text::decode_utf8(name);
    const char c = name[0];
    const bool keep =
        step.length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '@' || c == '_' || c == '-' || c == '.');
    out.push_back(keep ? c : '_');
    // This stays true only while every character is a kept dot: ".." becomes "__", while "a."
    // stays as it is.
    only_dots = only_dots && c == '.' && keep;
    name.remove_prefix(step.length);
  }
  // "." and ".." (and longer runs of dots) would name the directory itself or its parent.
  if (only_dots) out.assign(out.size(), '_');
  return out;
}

// Gives the same result as sanitize_file_name for every input.
std::string to_safe_name(std::string_view name) {
  return sanitize_file_name(name);
}

}  // namespace kv::app
