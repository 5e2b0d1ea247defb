// Chunk verification and bundle output of the download engine.
//
// Every chunk read back from the cache is accepted only when its length and SHA-256 match the
// manifest. The bundle is verified and written in one streaming pass: memory stays bounded by one
// chunk whatever the release size, and the output appears under its final name only once it is
// complete and its digest matched (it is written beside the final name, then renamed over it), so a
// failed download leaves no partial file and keeps an earlier good file of the same name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tracker/types.hpp"

namespace kv::dl {

// Milliseconds since the UNIX epoch (0 when the clock reads earlier).
uint64_t now_ms();
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const uint8_t> bytes);
// Compares two digest texts without stopping at the first differing byte.
bool digest_equal(std::string_view a, std::string_view b);

// The chunk file's bytes when its length and then its digest match the entry; otherwise nothing.
std::optional<std::vector<uint8_t>> load_verified_chunk(const std::string& release_id,
                                                        const tracker::ChunkMeta& meta);
// Indices of the manifest's chunks the cache holds in verified form, in manifest order.
std::vector<uint64_t> collect_cached_indices(const tracker::Manifest& manifest);
// Creates cache/<safe release id>; throws the file-system error without context.
void ensure_release_cache_dir(const std::string& release_id);

// The bundle of the given (index, bytes) pairs, verified against the manifest (count, each chunk's
// length and digest, the bundle digest). Holds the whole bundle: for small releases and tests; the
// download path streams through finish_download instead.
std::vector<uint8_t> assemble_bundle(const tracker::Manifest& manifest,
                                     const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks);

// The output extension for a bundle's leading bytes (at most four are looked at) and its length;
// empty for ELF, whose file has no extension.
std::string bundle_extension(std::span<const uint8_t> head, uint64_t total_length);

// Verifies the release from the cache and writes it to downloads/<app>-<version>[.ext]; returns the
// path. Errors and their order are those of the in-memory assembly.
std::filesystem::path finish_download(const tracker::Manifest& manifest);

}  // namespace kv::dl
