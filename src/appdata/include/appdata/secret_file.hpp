// Whole-file reads and owner-only writes for the data directory's files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::app {

// True when the path's file-system metadata can be read (following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

// Reads the whole file; throws kv::Error with the file-system error (no context).
std::string read_whole_file(const std::filesystem::path& path);

// Writes `bytes` in one write, creating or truncating the file. The file is readable and writable by
// its owner only (it holds a key or a token): created 0600 on POSIX, and an existing file's mode is
// narrowed to 0600 before it is written. Throws kv::Error with the file-system error (no context).
void write_secret_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::app
