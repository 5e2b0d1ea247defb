// The release-to-chunks map that the helper announces and reports.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv::webrtc {

// Release id -> the indices of the chunks held for it. The map has no order; writers that need one
// (the capability message) sort it themselves, the others follow its iteration order.
using ReleaseMap = std::unordered_map<std::string, std::vector<uint64_t>>;

}  // namespace kv::webrtc
