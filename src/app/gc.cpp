#include "app/gc.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include "appdata/chunk_cache.hpp"
#include "appdata/download_temp.hpp"
#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/temp_file.hpp"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSecondsPerDay = 86'400;
constexpr unsigned kMaxSizeDepth = 9;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A symbolic link: never followed while sizing.
bool is_link_like(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_symlink(ec);
}

// The entries of `dir` in listing order; throws the listing error unchanged. Entries that cannot
// be read are skipped.
std::vector<fs::path> list_dir(const fs::path& dir) {
  return list_dir_entries(dir);
}

bool is_symlink_entry(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

bool is_older_than_days(const fs::path& path, uint64_t days) {
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return false;
  if (days > std::numeric_limits<uint64_t>::max() / kSecondsPerDay) return false;
  const uint64_t threshold_s = days * kSecondsPerDay;

  const fs::file_time_type now = fs::file_time_type::clock::now();
  if (modified > now) return false;
  // Whole seconds and the rest, so that a threshold beyond what the clock's duration can hold is
  // compared without overflow.
  const auto elapsed = now - modified;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const bool has_fraction = elapsed - whole > fs::file_time_type::duration::zero();
  const auto elapsed_s = static_cast<uint64_t>(whole.count());
  return elapsed_s > threshold_s || (elapsed_s == threshold_s && has_fraction);
}

uint64_t dir_size(const fs::path& path, unsigned depth) {
  if (depth >= kMaxSizeDepth) return 0;
  std::vector<fs::path> names;
  try {
    names = list_dir_entries(path);
  } catch (const Error&) {
    return 0;
  }
  uint64_t total = 0;
  for (const fs::path& name : names) {
    std::error_code entry_ec;
    const fs::directory_entry entry(name, entry_ec);
    if (entry_ec) continue;
    if (is_link_like(entry)) continue;
    std::error_code type_ec;
    const fs::file_status st = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      total = saturating_add(total, dir_size(entry.path(), depth + 1));
    } else if (fs::is_regular_file(st)) {
      std::error_code size_ec;
      const uintmax_t size = entry.file_size(size_ec);
      if (!size_ec) total = saturating_add(total, static_cast<uint64_t>(size));
    }
    // Other kinds (sockets, pipes, devices) occupy no file data.
  }
  return total;
}

GcReport collect_garbage(const fs::path& data_dir, const std::vector<std::string>& keep,
                         const GcPolicy& policy) {
  GcReport report;
  std::error_code ec;

  // The cache's release directories (files beside them stay), as the cache lists them.
  for (const CachedRelease& release : ChunkCache(data_dir / "cache").list_releases()) {
    const fs::path& entry = release.dir;
    const std::string& name = release.name;
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (!kept && is_older_than_days(entry, policy.cache_days)) {
      // A link to a directory is removed as a link; the directory behind it frees nothing.
      const uint64_t size = is_symlink_entry(entry) ? 0 : dir_size(entry, 0);
      std::error_code rm_ec;
      fs::remove_all(entry, rm_ec);
      if (!rm_ec) {
        report.cache_dirs_removed += 1;
        report.bytes_freed = saturating_add(report.bytes_freed, size);
        continue;
      }
    }
    // A directory that stays may still hold what a killed chunk write left: garbage at any age,
    // its bytes freed but no directory removed. Looked at after the age, which the removal renews.
    // A link is not swept through: what lies behind it is not the cache's.
    report.bytes_freed = saturating_add(report.bytes_freed, remove_stale_temps(entry, is_chunk_temp).bytes);
  }

  const fs::path downloads = data_dir / "downloads";
  if (fs::is_directory(downloads, ec)) {
    // A bundle whose writer died is garbage at any age; one being written is no download yet, nor is
    // one that the sweep would not take (a linked downloads directory is not swept through).
    report.bytes_freed = saturating_add(report.bytes_freed, remove_stale_download_temps(downloads));
    for (const fs::path& entry : list_dir(downloads)) {
      if (is_download_temp(entry.filename().native())) continue;
      if (!fs::is_regular_file(entry, ec)) continue;  // directories in downloads stay
      if (!is_older_than_days(entry, policy.download_days)) continue;
      std::error_code size_ec;
      uint64_t size = is_symlink_entry(entry) ? 0 : static_cast<uint64_t>(fs::file_size(entry, size_ec));
      if (size_ec) size = 0;
      std::error_code rm_ec;
      if (!fs::remove(entry, rm_ec) || rm_ec) continue;
      report.downloads_removed += 1;
      report.bytes_freed = saturating_add(report.bytes_freed, size);
    }
  }

  // config.json's and identity.proto's temporaries of a writer that was killed before its rename.
  const fs::path data = data_dir.empty() ? fs::path(".") : data_dir;
  report.bytes_freed = saturating_add(report.bytes_freed, remove_stale_data_dir_temps(data).bytes);
  return report;
}

}  // namespace kv::app
