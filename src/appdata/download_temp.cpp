#include "appdata/download_temp.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleTarget = "download";

void add(TempSweep& total, const TempSweep& more) {
  total.files += more.files;
  total.bytes = more.bytes > std::numeric_limits<uint64_t>::max() - total.bytes
                    ? std::numeric_limits<uint64_t>::max()
                    : total.bytes + more.bytes;
}

}  // namespace

bool is_bundle_temp(const TempName& name) {
  return name.form == TempForm::old_bundle ||
         (name.form == TempForm::current && name.target == kBundleTarget);
}

bool is_chunk_temp(const TempName& name) {
  return name.form != TempForm::old_bundle && ChunkCache::chunk_index_of(name.target).has_value();
}

bool is_data_file_temp(const TempName& name) {
  return name.form != TempForm::old_bundle &&
         (name.target == "config.json" || name.target == "identity.proto");
}

std::string download_temp_name(uint64_t random) {
  return temp_file_name(kBundleTarget, random);
}

bool is_download_temp(std::string_view file_name) {
  const auto name = parse_temp_name(file_name);
  return name && is_bundle_temp(*name);
}

bool is_stale_download_temp(std::string_view file_name) {
  const auto name = parse_temp_name(file_name);
  return name && is_bundle_temp(*name) && writer_is_gone(*name);
}

std::optional<uint64_t> remove_if_stale_download_temp(const fs::path& entry) {
  return remove_if_stale_temp(entry, is_bundle_temp);
}

uint64_t remove_stale_download_temps(const fs::path& dir) {
  return remove_stale_temps(dir, is_bundle_temp).bytes;
}

TempSweep remove_stale_cache_temps(const ChunkCache& cache) {
  std::vector<CachedRelease> releases;
  try {
    releases = cache.list_releases();
  } catch (const Error&) {
    return {};
  }
  TempSweep total;
  for (const CachedRelease& release : releases) {
    // A link to a directory elsewhere is not the cache's to clean: nothing outside it is touched.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(release.dir, ec)) || ec) continue;
    add(total, remove_stale_temps(release.dir, is_chunk_temp));
  }
  return total;
}

TempSweep remove_stale_data_dir_temps(const fs::path& data_dir) {
  return remove_stale_temps(data_dir, is_data_file_temp);
}

}  // namespace kv::app
