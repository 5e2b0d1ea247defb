// Temporary files: the one name every writer of the system gives the file it writes beside its
// final name, and the one rule that tells a dead writer's leftover from a live writer's file.
//
// A temporary for the final name T is ".T~<pid>-<start>-<random>.tmp" in T's directory: <pid> is
// the writing process's id, <start> its start time in clock ticks since boot (0 when the system
// does not tell it), <random> a 64-bit random number, all three in decimal. The "~" is a character
// the file-name sanitiser never lets through, so no finished bundle (whose name is made of
// sanitised parts) and no chunk file ever carries it, and the ".tmp" end never parses as a chunk
// file. A bundle, whose final name is known only once its leading bytes are, uses T = "download".
//
// Older versions named them ".T.<pid>-<random>.tmp" (chunk files, config.json, identity.proto) and
// ".download-<pid>[-<start>]-<random>.tmp" (bundles); those forms are still recognised, so what they
// left on disk is removed too.
//
// Staleness: a temporary is stale (its writer is gone) when no process has its pid, when the
// process with its pid started at another time than the name says (the pid was reused), or when
// it bears this process's pid without this process's start time (this process writes the current
// form only, with its start). Under another pid, a name without a start time (the older forms, or
// 0) is stale only when its pid is gone. Anything else is a live writer's and is never removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// How a temporary's name is laid out (the older forms are only read, never written).
enum class TempForm {
  current,     // ".T~<pid>-<start>-<random>.tmp"
  old_beside,  // ".T.<pid>-<random>.tmp"
  old_bundle,  // ".download-<pid>-<random>.tmp" or ".download-<pid>-<start>-<random>.tmp"
};

// What a temporary's name says.
struct TempName {
  std::string target;             // the final name T ("download" for a bundle)
  uint64_t pid;                   // the writer's process id
  std::optional<uint64_t> start;  // the writer's start time; nothing in the forms without one
  TempForm form;
};

// The temporary for `target` written by this process, with the given random part.
std::string temp_file_name(std::string_view target, uint64_t random);
// A new temporary path beside `final_path` (same directory, a fresh random part).
std::filesystem::path temp_path_beside(const std::filesystem::path& final_path);
// A fresh 64-bit random number for a temporary's name.
uint64_t temp_random();

// What `file_name` says when it is a temporary's name of one of the forms above; nothing otherwise.
std::optional<TempName> parse_temp_name(std::string_view file_name);

// True when the writer the name tells of is gone (see above).
bool writer_is_gone(const TempName& name);

// What a sweep removed.
struct TempSweep {
  uint64_t files = 0;  // temporaries removed
  uint64_t bytes = 0;  // their sizes (saturating)
};

// Which temporaries a sweep of a directory may take: only the kinds that belong there, so that
// nothing else that happens to look like an older form is touched.
using TempFilter = bool (*)(const TempName&);

// Removes `entry` when its name is a temporary that `wanted` accepts, its writer is gone, and it is
// a regular file (never a link, never a directory); its size, or nothing when it was kept.
std::optional<uint64_t> remove_if_stale_temp(const std::filesystem::path& entry, TempFilter wanted);
// Removes the stale temporaries that `wanted` accepts in `dir` (not below it). A directory that
// cannot be listed and files that cannot be removed are passed over: a later sweep takes them.
TempSweep remove_stale_temps(const std::filesystem::path& dir, TempFilter wanted);

}  // namespace kv
