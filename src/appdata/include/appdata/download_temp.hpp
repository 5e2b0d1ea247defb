// Where the program's temporary files lie in the data directory, and the sweeps that remove those
// whose writer died: bundles in downloads/, chunk files in the cache's release directories,
// config.json and identity.proto in the data directory itself. The names, the lock and the sweep are
// the one rule of core/temp_file.hpp; what is here says which names belong where.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appdata/chunk_cache.hpp"
#include "core/temp_file.hpp"

namespace kv::app {

// A bundle is written to downloads/.download~<pid>-<start>-<random>.tmp and renamed into place
// once it verified: the target of its temporary's name.
inline constexpr std::string_view kBundleTempTarget = "download";
// The name of a new such file for this process:
std::string download_temp_name(uint64_t random);
// True for the name of a temporary bundle, whatever its writer's state. Only the current form: the
// older ".download-<pid>[-<start>]-<random>.tmp" is also a finished bundle's name (app ".download"
// in an earlier version), and a file under it is a download like any other.
bool is_download_temp(std::string_view file_name);
// Removes the stale temporary bundles lying in `dir` (the one sweep of core/temp_file.hpp); returns
// the bytes they held. Failures are ignored: what cannot be removed now is removed by a later
// download or gc.
uint64_t remove_stale_download_temps(const std::filesystem::path& dir);

// The kinds of temporaries each place holds; a sweep there takes these only.
bool is_bundle_temp(const TempName& name);
bool is_chunk_temp(const TempName& name);      // of a chunk file ("<digits>.part")
bool is_data_file_temp(const TempName& name);  // of config.json or identity.proto

// Removes the stale chunk temporaries in every release directory of the cache (a write-back cut
// short by a kill leaves one behind, as large as the chunk). A release directory that is a link is
// not swept through. Nothing when the cache cannot be listed; failures are ignored.
TempSweep remove_stale_cache_temps(const ChunkCache& cache);
// Removes the stale temporaries of config.json and identity.proto in the data directory.
TempSweep remove_stale_data_dir_temps(const std::filesystem::path& data_dir);

}  // namespace kv::app
