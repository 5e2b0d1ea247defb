/*
 * Keeps the swarm's QUIC endpoints and connections and turns their life cycle into swarm events.
 * The public methods may run on any thread: they validate the address and hand the work to the
 * strand, while readers of connected peers and listen addresses take `mu_`. On the strand,
 * `conns_` tracks each connection by serial, `dialing_` counts dials per expected peer, and the
 * endpoint callbacks on_established, on_closed and on_inbound_stream update those counts, emit
 * events, start or stop idle timers and pass the connection to the handler. shutdown() empties
 * everything first, so later callbacks find nothing and emit no events.
 */
#include "connection_manager.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "platform.hpp"

namespace libp2p::detail {

namespace {

// A v4-mapped IPv6 endpoint (::ffff:a.b.c.d) is reported as /ip4/, so such a peer gets the same
// address text as one reached over IPv4.
Multiaddr to_multiaddr(const udp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v4()) return Multiaddr::ip4_udp_quic(addr.to_v4().to_bytes(), ep.port());
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return Multiaddr::ip4_udp_quic(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), ep.port());
  return Multiaddr::ip6_udp_quic(v6.to_bytes(), ep.port());
}

// The addresses a socket bound to `ep` is reachable on: the interface addresses of its family for
// a wildcard address, else the address itself.
std::vector<Multiaddr> interface_addresses(const udp::endpoint& ep) {
  std::vector<Multiaddr> out;
  if (!ep.address().is_unspecified()) {
    out.push_back(to_multiaddr(ep));
    return out;
  }
  // A wildcard bind expands to every interface address of the same family, all with the bound
  // port.
  for (const auto& address : platform::interface_addresses(ep.address().is_v4())) {
    if (address.is_v4()) {
      out.push_back(Multiaddr::ip4_udp_quic(address.to_v4().to_bytes(), ep.port()));
    } else {
      out.push_back(Multiaddr::ip6_udp_quic(address.to_v6().to_bytes(), ep.port()));
    }
  }
  // Drops duplicates while keeping the first-seen order of the platform's list.
  std::vector<Multiaddr> unique;
  for (auto& a : out)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  return unique;
}

}  // namespace

// "/ip4|ip6/A/udp/P/quic-v1" with an optional trailing /p2p/.
std::optional<ConnectionManager::UdpTarget> ConnectionManager::quic_target(const Multiaddr& a) {
  const auto& c = a.components();
  // Only three components (ip, udp, quic-v1) or four (with /p2p/) are accepted.
  if (c.size() < 3 || c.size() > 4) return std::nullopt;
  if (c[1].protocol != Protocol::udp || c[2].protocol != Protocol::quic_v1) return std::nullopt;
  UdpTarget t;
  // The udp value is two big-endian bytes, e.g. {0x0F, 0xA1} gives 0x0FA1 = 4001.
  uint16_t port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].protocol == Protocol::ip4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    t.endpoint = udp::endpoint(asio::ip::address_v4(b), port);
  } else if (c[0].protocol == Protocol::ip6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    t.endpoint = udp::endpoint(asio::ip::address_v6(b), port);
  } else {
    return std::nullopt;
  }
  if (c.size() == 4) {
    if (c[3].protocol != Protocol::p2p) return std::nullopt;
    // PeerId::from_bytes throws DecodeError for an unusable multihash, which leaves quic_target as
    // that exception.
    t.peer = PeerId::from_bytes(c[3].value);
  }
  return t;
}

ConnectionManager::ConnectionManager(std::shared_ptr<SwarmContext> ctx,
                                     std::weak_ptr<ConnectionHandler> handler)
    : ctx_(std::move(ctx)),
      handler_(std::move(handler)),
      creds_(std::make_shared<TlsCredentials>(ctx_->config().keypair, test_certificate_flaw())),
      settings_(test_transport_settings().value_or(TransportSettings{})),
      peers_changed_(ctx_->strand()) {
  // The transport's handshake time-out and inbound-connection cap come from the swarm
  // configuration, whatever the transport settings held.
  settings_.handshake_timeout = ctx_->config().connection_timeout;
  settings_.max_inbound_connections = ctx_->config().max_inbound_connections;
}

// --- any thread ------------------------------------------------------------------------------

void ConnectionManager::listen(const Multiaddr& addr) {
  auto target = quic_target(addr);
  if (!target || target->peer)
    throw ListenError("cannot listen on " + addr.to_string() + ": not an ip/udp/quic-v1 address");
  // Opened and bound on the calling thread so a bind failure reaches the caller as ListenError;
  // v6_only keeps an IPv6 socket from also taking IPv4, so an /ip4/ listen on the same port can
  // still bind.
  udp::socket sock(ctx_->strand());
  try {
    sock.open(target->endpoint.protocol());
    if (target->endpoint.address().is_v6()) sock.set_option(boost::asio::ip::v6_only(true));
    sock.bind(target->endpoint);
  } catch (const boost::system::system_error& e) {
    throw ListenError("cannot listen on " + addr.to_string() + ": " + e.code().message());
  }
  // The `true` marks an endpoint that serves inbound connections, unlike the dial-only sockets
  // endpoint_for creates with `false`.
  auto ep = std::make_shared<Endpoint>(ctx_->strand(), std::move(sock), creds_, settings_, this, true,
                                       ctx_->transport_log());
  // endpoints_ is touched only on the strand; if shutdown ran before this handler, the fresh
  // endpoint is closed and never registered.
  asio::post(ctx_->strand(), [self = shared_from_this(), ep] {
    if (self->ctx_->shut()) {
      ep->close();
      return;
    }
    self->endpoints_.push_back(ep);
    ep->start();
    // All of the endpoint's addresses appear in one step: a reader on another thread that finds
    // the list non-empty (the node copies it once it is) sees every one of them, not the first.
    const auto found = interface_addresses(ep->local_endpoint());
    // Only addresses not yet listed are added and announced, so overlapping listens emit no
    // duplicate NewListenAddr.
    std::vector<Multiaddr> added;
    {
      std::lock_guard lock(self->mu_);
      for (auto& a : found) {
        if (std::find(self->listen_addrs_.begin(), self->listen_addrs_.end(), a) != self->listen_addrs_.end())
          continue;
        self->listen_addrs_.push_back(a);
        added.push_back(a);
      }
    }
    // Logged and emitted after the lock is released.
    for (auto& a : added) {
      self->ctx_->log(LogLevel::debug, "listening on " + a.to_string());
      self->ctx_->events().emit(event::NewListenAddr{a});
    }
  });
}

void ConnectionManager::dial(const Multiaddr& addr) {
  auto target = quic_target(addr);
  if (!target) throw DialError("cannot dial " + addr.to_string() + ": not an ip/udp/quic-v1 address");
  // Dialing our own peer id is refused before any work is queued.
  if (target->peer && *target->peer == ctx_->local()) throw DialError("cannot dial the local peer");
  // Dispatched, not posted: called on the strand (the node's loop runs there), the dial is under
  // way when this returns, so a request sent next finds it instead of "not connected to peer";
  // from elsewhere it is queued on the strand ahead of anything the caller sends after it.
  asio::dispatch(ctx_->strand(),
                 [self = shared_from_this(), addr, t = *target] { self->start_dial(addr, t); });
}

std::vector<PeerId> ConnectionManager::connected_peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  // connected_ is also read from other threads, hence the lock; only peers with a positive count
  // are returned.
  for (auto& [p, n] : connected_)
    if (n > 0) out.push_back(p);
  return out;
}

bool ConnectionManager::is_connected(const PeerId& p) const {
  std::lock_guard lock(mu_);
  auto it = connected_.find(p);
  return it != connected_.end() && it->second > 0;
}

std::vector<Multiaddr> ConnectionManager::listen_addresses() const {
  std::lock_guard lock(mu_);
  return listen_addrs_;
}

// --- strand only -----------------------------------------------------------------------------

std::shared_ptr<ConnState> ConnectionManager::pick_connection(const PeerId& peer) const {
  // Chooses the established, open connection to `peer` with the fewest running exchanges; on a tie
  // the first one found is kept; null when none.
  std::shared_ptr<ConnState> best;
  for (auto& [serial, st] : conns_) {
    if (!st->established || st->conn->closed() || st->conn->remote_peer() != peer) continue;
    if (!best || st->active < best->active) best = st;
  }
  return best;
}

bool ConnectionManager::dialing(const PeerId& peer) const {
  auto d = dialing_.find(peer);
  return d != dialing_.end() && d->second > 0;
}

void ConnectionManager::begin_exchange(ConnState& st) {
  ++st.active;
  update_idle(st);
}

void ConnectionManager::end_exchange(ConnState& st) {
  // Never drops below zero; a closed connection gets no new idle timer.
  if (st.active > 0) --st.active;
  if (!st.conn->closed()) update_idle(st);
}

// Starts or stops the idle period of a connection after its number of exchanges changed.
void ConnectionManager::update_idle(ConnState& st) {
  // Any running exchange, or a handshake still in progress, cancels the idle period.
  if (st.active > 0 || !st.established) {
    st.idle_timer.cancel();
    return;
  }
  // Rearming replaces a pending wait, whose handler then gets an error and returns.
  st.idle_timer.expires_after(ctx_->config().idle_connection_timeout);
  st.idle_timer.async_wait(
      [w = std::weak_ptr<Connection>(st.conn), self = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto c = w.lock();
        auto mgr = self.lock();
        if (!c || !mgr) return;
        auto it = mgr->conns_.find(c->serial());
        // An exchange that began after the timer fired but before this handler ran keeps the
        // connection open.
        if (it == mgr->conns_.end() || it->second->active > 0) return;
        mgr->ctx_->log(LogLevel::debug, "closing idle connection with " + c->remote_peer().to_base58());
        c->close("idle");
      });
}

// Dials reuse the first open endpoint of the remote's address family, be it a listener or an
// earlier dial socket.
std::shared_ptr<Endpoint> ConnectionManager::endpoint_for(const udp::endpoint& remote) {
  bool v4 = remote.address().is_v4();
  for (auto& ep : endpoints_)
    if (!ep->closed() && ep->local_endpoint().address().is_v4() == v4) return ep;
  // No listener of this family: dials leave from a socket of their own that accepts nothing.
  udp::socket sock(ctx_->strand());
  sock.open(remote.protocol());
  // Port 0 lets the system choose; a failure here throws, and start_dial turns it into
  // DialFailure.
  sock.bind(udp::endpoint(remote.protocol(), 0));
  auto ep = std::make_shared<Endpoint>(ctx_->strand(), std::move(sock), creds_, settings_, this, false,
                                       ctx_->transport_log());
  ep->start();
  endpoints_.push_back(ep);
  return ep;
}

void ConnectionManager::start_dial(const Multiaddr& addr, const UdpTarget& t) {
  if (ctx_->shut()) return;
  if (t.peer) {
    bool connected;
    {
      std::lock_guard lock(mu_);
      // connected_ is shared with other threads and so read under the lock; dialing_ is
      // strand-only. Indexing dialing_ may insert a zero entry, which counts as not dialing.
      connected = connected_.count(*t.peer) > 0;
    }
    if (connected || dialing_[*t.peer] > 0) {
      ctx_->log(LogLevel::debug, "not dialing " + t.peer->to_base58() + ": already connected or dialing");
      return;
    }
  }
  try {
    auto ep = endpoint_for(t.endpoint);
    auto c = ep->connect(t.endpoint, t.peer);
    // The stored address drops /p2p/, the form events report.
    auto st = std::make_shared<ConnState>(ctx_->strand(), c, addr.without_peer_id());
    st->dialing = true;
    // Only dials naming a peer are counted; on_established or on_closed takes the count back down
    // through expected_peer().
    if (t.peer) ++dialing_[*t.peer];
    conns_[c->serial()] = st;
  } catch (const std::exception& e) {
    // dial() has already returned, so any exception here is reported as a DialFailure event.
    ctx_->events().emit(event::DialFailure{t.peer, addr.without_peer_id(), e.what()});
  }
}

void ConnectionManager::ensure_tracked(const std::shared_ptr<Connection>& c) {
  if (conns_.count(c->serial())) return;
  conns_[c->serial()] = std::make_shared<ConnState>(ctx_->strand(), c, to_multiaddr(c->remote_endpoint()));
}

void ConnectionManager::on_established(const std::shared_ptr<Connection>& c) {
  // Inbound connections become known here; their streams are reported after this.
  if (c->inbound() && !ctx_->shut()) ensure_tracked(c);
  auto it = conns_.find(c->serial());
  // A dialed connection missing from conns_ was dropped by shutdown and is closed.
  if (ctx_->shut() || it == conns_.end()) {
    c->close("shutting down");
    return;
  }
  auto& st = *it->second;
  st.established = true;
  const PeerId& peer = c->remote_peer();
  if (st.dialing) {
    st.dialing = false;
    if (c->expected_peer()) --dialing_[*c->expected_peer()];
  }
  size_t n;
  {
    std::lock_guard lock(mu_);
    // The count includes this connection and is returned in the event as num_established.
    n = ++connected_[peer];
  }
  ctx_->log(LogLevel::debug,
            "connection established with " + peer.to_base58() + " at " + st.address.to_string());
  // The event is emitted before the handler learns of the connection; the idle period then starts,
  // since no exchange runs yet.
  ctx_->events().emit(event::ConnectionEstablished{peer, st.address, c->inbound(), n});
  update_idle(st);
  if (auto h = handler_.lock()) h->connection_established(it->second);
  // Wakes anything waiting for a peer to connect, e.g. a request waiting for a dial still in
  // progress.
  peers_changed_.notify();
}

void ConnectionManager::on_closed(const std::shared_ptr<Connection>& c, const std::string& reason) {
  auto it = conns_.find(c->serial());
  if (it == conns_.end()) return;
  auto st = it->second;
  // Erased first, so pick_connection no longer returns the connection while the handler ends its
  // exchanges.
  conns_.erase(it);
  st->idle_timer.cancel();
  if (auto h = handler_.lock()) h->connection_ended(*st);
  if (st->dialing && c->expected_peer()) --dialing_[*c->expected_peer()];
  // Established connections report ConnectionClosed and drop the peer's count, erasing it at zero;
  // an unestablished dial reports DialFailure; a failed inbound handshake is only logged.
  if (st->established) {
    const PeerId& peer = c->remote_peer();
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = --connected_[peer];
      if (n == 0) connected_.erase(peer);
    }
    ctx_->log(LogLevel::debug, "connection with " + peer.to_base58() + " closed: " + reason);
    // After shutdown no events are emitted.
    if (!ctx_->shut()) ctx_->events().emit(event::ConnectionClosed{peer, reason, n});
  } else if (!c->inbound()) {
    ctx_->log(LogLevel::debug, "dial of " + st->address.to_string() + " failed: " + reason);
    if (!ctx_->shut()) ctx_->events().emit(event::DialFailure{c->expected_peer(), st->address, reason});
  } else {
    ctx_->log(LogLevel::debug, "inbound connection from " + st->address.to_string() + " failed: " + reason);
  }
  peers_changed_.notify();
}

void ConnectionManager::on_inbound_stream(const std::shared_ptr<Connection>& c,
                                          std::shared_ptr<QuicStream> s) {
  auto it = conns_.find(c->serial());
  auto h = handler_.lock();
  // Streams arriving during shutdown, on untracked connections, or with the handler gone are reset
  // at once.
  if (ctx_->shut() || it == conns_.end() || !h) {
    s->reset();
    return;
  }
  h->inbound_stream(it->second, std::move(s));
}

void ConnectionManager::shutdown() {
  // The containers are emptied before any close, so callbacks the closes trigger, such as
  // on_closed, find nothing and emit no events.
  auto eps = std::move(endpoints_);
  endpoints_.clear();
  for (auto& ep : eps) ep->close();
  auto conns = std::move(conns_);
  conns_.clear();
  auto h = handler_.lock();
  for (auto& [serial, st] : conns) {
    st->conn->close("shutting down");
    st->idle_timer.cancel();
    st->conn->wake_openers();
    // The handler still ends each connection's exchanges, since on_closed will not find them.
    if (h) h->connection_ended(*st);
  }
  {
    std::lock_guard lock(mu_);
    // After this, is_connected is false for every peer and connected_peers is empty.
    connected_.clear();
  }
  peers_changed_.notify();
}

}  // namespace libp2p::detail
