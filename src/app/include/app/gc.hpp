// Garbage collection of the data directory: release directories of the chunk cache and finished
// bundles in "downloads" that were not modified for a number of days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::app {

struct GcPolicy {
  uint64_t cache_days;     // a cache release directory older than this is removed
  uint64_t download_days;  // a file in "downloads" older than this is removed
};

struct GcReport {
  uint64_t cache_dirs_removed = 0;  // release directories removed from the cache
  uint64_t downloads_removed = 0;   // files removed from "downloads"
  uint64_t bytes_freed = 0;         // sizes counted for the removed entries
};

// Walks data_dir/"cache" (directories only, except those named in `keep`) and then
// data_dir/"downloads" (regular files only), removing what is older than the policy's days.
// Temporary files (core/temp_file.hpp) are never downloads nor releases: stale ones are removed
// whatever their age, bundles in "downloads", chunk files in the release directories that stay and
// config.json's and identity.proto's in data_dir itself (their bytes count in bytes_freed, not in
// downloads_removed or cache_dirs_removed), and live writers' ones (held locked) are left alone,
// as is anything behind a link in a swept directory's place (core/temp_file.hpp's one sweep). A
// temporary-named file in "downloads" is never aged as a download. A missing "cache" or
// "downloads" contributes nothing. Throws kv::Error with the file-system error
// (no context) when an existing directory cannot be listed; removals made before stay made. Entries
// that cannot be read, sized or removed are kept and not counted, silently.
GcReport collect_garbage(const std::filesystem::path& data_dir, const std::vector<std::string>& keep,
                         const GcPolicy& policy);

// True when the path's last modification (symbolic links followed) lies more than days × 86 400
// seconds in the past, fractions of a second included. False when the metadata cannot be read, the
// time lies in the future, or days × 86 400 does not fit in 64 bits.
bool is_older_than_days(const std::filesystem::path& path, uint64_t days);

// Total size in bytes of the files below `path`; `depth` is 0 for the directory the count starts
// at, and nothing is listed at depth 9 or more. Symbolic links (and on Windows name-surrogate
// reparse points such as junctions) are neither followed nor counted; unlistable directories count 0.
uint64_t dir_size(const std::filesystem::path& path, unsigned depth);

}  // namespace kv::app
