#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv {

// The entries of `dir` (without "." and ".."), as paths below `dir`, in the order the system lists
// them. Throws the file-system error (without context) when the directory cannot be opened. An entry
// that cannot be read is skipped and the listing goes on with the next one; a directory whose reads
// keep failing ends its listing after a few failed reads, with the entries read so far.
std::vector<std::filesystem::path> list_dir_entries(const std::filesystem::path& dir);

// The names of the entries of the open directory `dir_fd`, read the same way (through a descriptor
// of its own, so `dir_fd` and its position stay as they were). Throws the file-system error (without
// context) when the directory cannot be read.
std::vector<std::string> list_dir_names_at(int dir_fd);

}  // namespace kv
