// Base58 with the Bitcoin alphabet, as used for peer ids.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/keys.hpp"

namespace libp2p {

std::string base58_encode(std::span<const uint8_t> bytes);
// nullopt on any character outside the alphabet.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace libp2p
