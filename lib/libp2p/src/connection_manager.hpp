// Connection management (internal): the swarm's UDP endpoints, its dials and connections, which
// peers are connected, and when an idle connection closes.
//
// Every connection the swarm knows of has a ConnState, shared with the other parts of the swarm
// while they work on it. Request-response exchanges keep a connection open (begin_exchange /
// end_exchange); once none has run for the idle time-out, it closes. The rest of the swarm hears
// of connections through its ConnectionHandler. Strand only unless marked "any thread".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "swarm_context.hpp"

namespace libp2p::detail {

// The swarm's record of one connection.
struct ConnState {
  ConnState(const Strand& s, std::shared_ptr<Connection> c, Multiaddr a)
      : conn(std::move(c)), address(std::move(a)), idle_timer(s) {}
  std::shared_ptr<Connection> conn;
  Multiaddr address;  // the remote address, without /p2p/
  bool established = false;
  bool dialing = false;  // our dial, still in its handshake
  size_t active = 0;     // request-response exchanges in flight
  asio::steady_timer idle_timer;
};

// What the connection manager tells the rest of the swarm (on the strand).
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // After ConnectionEstablished was reported.
  virtual void connection_established(const std::shared_ptr<ConnState>& st) = 0;
  // The connection ended, or the swarm shuts down with it open: whoever waits on it must wake.
  virtual void connection_ended(ConnState& st) = 0;
  // The peer opened a stream on a known connection.
  virtual void inbound_stream(const std::shared_ptr<ConnState>& st, std::shared_ptr<QuicStream> s) = 0;
};

class ConnectionManager : public ConnectionObserver, public std::enable_shared_from_this<ConnectionManager> {
 public:
  ConnectionManager(std::shared_ptr<SwarmContext> ctx, std::weak_ptr<ConnectionHandler> handler);

  // --- any thread ----------------------------------------------------------------------------
  // See Swarm::listen and Swarm::dial.
  void listen(const Multiaddr& addr);
  void dial(const Multiaddr& addr);
  std::vector<PeerId> connected_peers() const;
  bool is_connected(const PeerId& p) const;
  std::vector<Multiaddr> listen_addresses() const;

  // --- strand only ---------------------------------------------------------------------------
  // The established connection to `peer` with the fewest exchanges in flight, or nullptr.
  std::shared_ptr<ConnState> pick_connection(const PeerId& peer) const;
  // A dial of `peer` is in its handshake.
  bool dialing(const PeerId& peer) const;
  // Wakes when a connection was established or ended (or notify_peers_changed was called).
  asio::awaitable<void> peers_changed() { return peers_changed_.wait(); }
  void notify_peers_changed() { peers_changed_.notify(); }
  // A request-response exchange starts or ends on `st`; the idle period runs while none does.
  void begin_exchange(ConnState& st);
  void end_exchange(ConnState& st);
  // Closes every endpoint and connection; the handler hears connection_ended for each one open.
  void shutdown();

  void on_established(const std::shared_ptr<Connection>& c) override;
  // Runs inside the transport's Connection::terminate, before the connection's streams fail:
  // ConnectionClosed is queued ahead of the failures of the exchanges that ended with it.
  void on_closed(const std::shared_ptr<Connection>& c, const std::string& reason) override;
  void on_inbound_stream(const std::shared_ptr<Connection>& c, std::shared_ptr<QuicStream> s) override;

 private:
  struct UdpTarget {
    udp::endpoint endpoint;
    std::optional<PeerId> peer;
  };
  static std::optional<UdpTarget> quic_target(const Multiaddr& a);

  std::shared_ptr<Endpoint> endpoint_for(const udp::endpoint& remote);
  void start_dial(const Multiaddr& addr, const UdpTarget& t);
  void ensure_tracked(const std::shared_ptr<Connection>& c);
  void update_idle(ConnState& st);

  std::shared_ptr<SwarmContext> ctx_;
  std::weak_ptr<ConnectionHandler> handler_;
  std::shared_ptr<TlsCredentials> creds_;
  TransportSettings settings_;

  // Any thread, under mu_.
  mutable std::mutex mu_;
  std::unordered_map<PeerId, size_t> connected_;
  std::vector<Multiaddr> listen_addrs_;

  // Strand only.
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns_;
  std::unordered_map<PeerId, size_t> dialing_;
  Notifier peers_changed_;
};

}  // namespace libp2p::detail
