// The data directory and the names inside it. Paths are computed on demand: the data directory is
// worked out again (environment lookup included) on every call, and nothing here keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// cache/<sanitised release>/<index, at least six digits>.part
fs::path chunk_cache_path(std::string_view release_id, uint64_t index);
// The whole chunk file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_cached_chunk(std::string_view release_id, uint64_t index);

}  // namespace kv::app
