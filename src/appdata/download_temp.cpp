#include "appdata/download_temp.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

void add(TempSweep& total, const TempSweep& more) {
  total.files += more.files;
  total.bytes = more.bytes > std::numeric_limits<uint64_t>::max() - total.bytes
                    ? std::numeric_limits<uint64_t>::max()
                    : total.bytes + more.bytes;
}

}  // namespace

// The older form is admitted only where every finished name is the program's own fixed form (chunk
// files in a release directory, config.json and identity.proto in the data directory), so that no
// finished file can take it; in downloads/, where finished names come from outside, only the
// current form, whose "~" no sanitised name carries.
bool is_bundle_temp(const TempName& name) {
  return name.form == TempForm::current && name.target == kBundleTempTarget;
}

bool is_chunk_temp(const TempName& name) {
  return ChunkCache::chunk_index_of(name.target).has_value();
}

bool is_data_file_temp(const TempName& name) {
  return name.target == "config.json" || name.target == "identity.proto";
}

std::string download_temp_name(uint64_t random) {
  return temp_file_name(kBundleTempTarget, random);
}

bool is_download_temp(std::string_view file_name) {
  const auto name = parse_temp_name(file_name);
  return name && is_bundle_temp(*name);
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
  // A link to a directory elsewhere is not the cache's to clean: the sweep does not open it.
  for (const CachedRelease& release : releases) add(total, remove_stale_temps(release.dir, is_chunk_temp));
  return total;
}

TempSweep remove_stale_data_dir_temps(const fs::path& data_dir) {
  return remove_stale_temps(data_dir, is_data_file_temp);
}

}  // namespace kv::app
