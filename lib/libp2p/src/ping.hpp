// Ping (internal; libp2p specs: ping/ping.md): every established connection sends a 32-byte
// ping every `ping_interval` on a stream of its own and expects it echoed within `ping_timeout`;
// pings from peers are echoed. Results are only logged, and pings never keep a connection open.
#pragma once

#include <memory>
#include <unordered_map>

#include "connection_manager.hpp"
#include "swarm_context.hpp"

namespace libp2p::detail {

class Ping : public std::enable_shared_from_this<Ping> {
 public:
  explicit Ping(std::shared_ptr<SwarmContext> ctx);

  // Strand only. Starts pinging the peer of a newly established connection.
  void start(const std::shared_ptr<ConnState>& st);
  // The connection ended (or the swarm shuts down): its pinging stops.
  void connection_ended(ConnState& st);
  // Echoes the pings of an inbound stream negotiated for kPingProtocol until the peer closes it.
  static asio::awaitable<void> serve(std::shared_ptr<Ping> self, std::shared_ptr<QuicStream> stream);

 private:
  static asio::awaitable<void> loop(std::shared_ptr<Ping> self, std::shared_ptr<ConnState> st,
                                    std::shared_ptr<asio::steady_timer> timer);

  std::shared_ptr<SwarmContext> ctx_;
  // The interval timer of each pinging connection, by serial; strand only.
  std::unordered_map<uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace libp2p::detail
