// Temporary bundle files in downloads/: their names, and how one whose writer died is recognised
// and removed (by the next output of a bundle, and by gc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

// A bundle is written to downloads/.download-<pid>-<start>-<random>.tmp (<start>: the writing
// process's start time in clock ticks since boot, 0 when unknown) and renamed into place once it
// verified. The name of a new such file for this process:
std::string download_temp_name(uint64_t random);
// True for the name of such a file (the older form without <start> included) whose writer is gone:
// no process has its pid, or the process with its pid started at another time (the pid was reused,
// this process's own pid included).
bool is_stale_download_temp(std::string_view file_name);
// True for a name of that form, whatever the state of its writer.
bool is_download_temp(std::string_view file_name);
// Removes `entry` when it is a stale temporary bundle file (a regular file, not a link); the bytes
// it held, or nothing when it was kept.
std::optional<uint64_t> remove_if_stale_download_temp(const std::filesystem::path& entry);
// Removes the stale temporary bundle files lying in `dir`; returns the bytes they held. Failures are
// ignored: what cannot be removed now is removed by a later download or gc.
uint64_t remove_stale_download_temps(const std::filesystem::path& dir);

}  // namespace kv::app
