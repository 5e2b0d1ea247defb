// Chunk verification and bundle output of the download engine.
//
// Every chunk read back from the cache is accepted only when its length and SHA-256 match the
// manifest. The bundle is checked by one assembler (`BundleAssembler`: chunk count, each chunk
// against the first manifest entry of its index, the bundle digest) that hands the checked chunks
// to a sink: memory for `assemble_bundle`, the output file for `finish_download`. The download path
// streams: memory stays bounded by a few chunks whatever the release size, and the output appears
// under its final name only once it is complete and its digest matched (it is written beside the
// final name, then renamed over it), so a failed download leaves no partial file and keeps an
// earlier good file of the same name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "core/digest.hpp"
#include "tracker/types.hpp"

namespace kv::dl {

// Milliseconds since the UNIX epoch (0 when the clock reads earlier).
uint64_t now_ms();
// SHA-256 as 64 lower-case hexadecimal digits, and the digest comparison (core/digest.hpp).
using kv::digest_equal;
using kv::sha256_hex;

// The chunk file's bytes when its length and then its digest match the entry; otherwise nothing.
std::optional<std::vector<uint8_t>> load_verified_chunk(const app::ChunkCache& cache,
                                                        const std::string& release_id,
                                                        const tracker::ChunkMeta& meta);
// Indices of the manifest's chunks the cache holds in verified form, in manifest order.
std::vector<uint64_t> collect_cached_indices(const app::ChunkCache& cache, const tracker::Manifest& manifest);
// Creates the release's cache directory; throws the file-system error without context.
void ensure_release_cache_dir(const app::ChunkCache& cache, const std::string& release_id);

// The bundle's checks, one chunk at a time. Chunks are given in stable index order; each checked
// chunk goes to the sink in that order.
class BundleAssembler {
 public:
  using Sink = std::function<void(std::vector<uint8_t>)>;
  // Fails with "分片数量不符: 期望 {} 实得 {}" when `chunk_count` differs from the manifest's count.
  BundleAssembler(const tracker::Manifest& manifest, size_t chunk_count, Sink sink);
  // Checks the chunk against the first manifest entry with its index ("manifest 缺少分片 {}",
  // "分片 {} 长度不符: 期望 {} 实得 {}", "分片 {} SHA256 不符（可能被投毒）"), then adds it.
  void add(uint64_t index, std::vector<uint8_t> bytes);
  // Adds a chunk already verified against the first manifest entry with its index (the caller read
  // it verified against that very entry), without checking it again.
  void add_verified(std::vector<uint8_t> bytes);
  // After the last chunk: the bundle digest against the manifest's ("整包 SHA256 不符: 期望 {} 实得 {}").
  void finish();

 private:
  const tracker::Manifest& m_;
  std::map<uint64_t, const tracker::ChunkMeta*> first_;
  Sha256 bundle_;
  Sink sink_;
};

// The bundle of the given (index, bytes) pairs, verified by BundleAssembler into memory. Holds the
// whole bundle: for small releases and tests; the download path streams through finish_download.
std::vector<uint8_t> assemble_bundle(const tracker::Manifest& manifest,
                                     const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks);

// The output extension for a bundle's leading bytes (at most four are looked at) and its length;
// empty for ELF, whose file has no extension.
std::string bundle_extension(std::span<const uint8_t> head, uint64_t total_length);

// The output file's name: "<app>-<version>" of the sanitised app and version, then "." and the
// extension unless it is empty; a name that would begin with "." begins with "_" instead, so that no
// finished file can be taken for a temporary (whose names all begin with ".").
std::string bundle_file_name(std::string_view app, std::string_view version, std::string_view ext);

// Verifies the release from the cache and writes it to <downloads_dir>/bundle_file_name(...);
// returns the path. Errors and their order are those of loading every chunk verified in manifest
// order, then the assembly (wrapped in "整包验签失败，下载结果被拒绝"), then the output's.
std::filesystem::path finish_download(const app::ChunkCache& cache,
                                      const std::filesystem::path& downloads_dir,
                                      const tracker::Manifest& manifest);

}  // namespace kv::dl
