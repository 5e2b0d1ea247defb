// The data directory and the names inside it. Paths are computed on demand: the data directory is
// worked out again (environment lookup included) on every call, and nothing here keeps state. Only
// the command flows (src/app) call these; they hand the directories they found to the layers below
// (the chunk cache's layout is appdata/chunk_cache.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::app {

namespace fs = std::filesystem;

// KEVANTOR_P2P_DATA unchanged when set (empty means the current directory); else
// "kevantor-p2p-data" beside the executable; else "kevantor-p2p-data" in the current directory.
fs::path data_dir();
fs::path config_path();
fs::path identity_path();
fs::path state_db_path();
fs::path cache_dir();
fs::path downloads_dir();

// Creates the data directory, then "cache", then "downloads"; throws kv::Error with the first
// file-system error, unchanged (no context).
void ensure_data_dirs();

// Keeps ASCII letters, digits, "@", "_", "-", "."; every other character (Unicode scalar) becomes one
// "_"; a result of dots only has each dot written as "_".
std::string sanitize_file_name(std::string_view name);
std::string to_safe_name(std::string_view name);

}  // namespace kv::app
