// Whole-file reads and owner-only writes for the data directory's files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace kv::app {

// True when the path's file-system metadata can be read (following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

// Reads the whole file; throws kv::Error with the file-system error (no context).
using kv::read_whole_file;

// Replaces the file with `bytes`, readable and writable by its owner only (it holds a key or a
// token). The bytes go to a new 0600 temporary beside it (core/temp_file.hpp's name, held locked
// until it is renamed, so no sweep takes it meanwhile), are flushed to the disk, and that file is renamed
// over the old one (then the directory is flushed): whatever fails (a full disk, a size limit, a crash), the
// old file stays whole, and a symbolic link at the path is replaced, never followed. Temporaries of
// config.json and identity.proto that a killed writer left in the directory are removed first. Throws
// kv::Error with the file-system error (no context), or PendingOutput::commit's error when the temporary was
// taken away meanwhile.
void write_secret_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kv::app
