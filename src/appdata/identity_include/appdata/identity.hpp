// identity.proto: the device's key pair and the peer id derived from it.
#pragma once

#include <string>

#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"

namespace kv::app {

// The device identity kept in identity.proto.
struct DeviceIdentity {
  std::string device_id;  // base58 text of peer_id
  libp2p::Ed25519Keypair keypair;
  libp2p::PeerId peer_id;
};

DeviceIdentity load_or_create_identity();

}  // namespace kv::app
