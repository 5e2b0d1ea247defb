// Downloading one release: cache first, then the release's seeds over P2P, then the tracker; every
// chunk verified before it is cached, progress recorded when a store is at hand, and the bundle
// verified and written at the end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "appdata/chunk_cache.hpp"
#include "core/runtime.hpp"
#include "p2p/node.hpp"
#include "store/store.hpp"
#include "tracker/tracker.hpp"

namespace kv::dl {

using boost::asio::awaitable;

// Fetches, verifies and writes the release; returns the output file's path. `ex`: the runtime's
// workers (the store's progress records are written there) and its blocking pool (chunk writes);
// `cache`: where chunks are looked up and written; `downloads_dir`: where the bundle goes.
awaitable<std::filesystem::path> download_release(rt::Executors ex, const app::ChunkCache& cache,
                                                  const std::filesystem::path& downloads_dir,
                                                  const p2p::P2pNode& node, tracker::TrackerClient& tracker,
                                                  const tracker::Manifest& manifest,
                                                  const std::optional<std::string>& watermark,
                                                  store::Store* store);

// Registers this device as a seed of the release (verified cached chunks, listen addresses):
// true when accepted, false when no admin key is configured; throws when the request fails.
awaitable<bool> register_as_seed(const app::ChunkCache& cache, const p2p::P2pNode& node,
                                 tracker::TrackerClient& tracker, const tracker::Manifest& manifest);

}  // namespace kv::dl
