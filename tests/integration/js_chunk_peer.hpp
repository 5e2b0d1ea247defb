// tests/interop/chunk_peer.mjs (js-libp2p over QUIC, speaking the chunk protocol) as a child
// process, driven one JSON line at a time.
#pragma once

#include "../interop/js_peer.hpp"

namespace test {

struct JsChunkPeer : JsPeer {
  explicit JsChunkPeer(boost::asio::any_io_executor ex)
      : JsPeer(std::move(ex), "chunk_peer.mjs", "js chunk peer") {}
};

}  // namespace test
