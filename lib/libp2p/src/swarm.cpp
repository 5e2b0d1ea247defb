#include "libp2p/swarm.hpp"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "libp2p/multistream.hpp"
#include "platform.hpp"
#include "quic.hpp"

namespace libp2p {

namespace detail {

namespace {

constexpr size_t kPingSize = 32;

// Arms a timer that runs `on_expire` once unless the Deadline is destroyed first.
class Deadline {
 public:
  Deadline(const Strand& strand, std::chrono::nanoseconds after, std::function<void()> on_expire)
      : timer_(strand), expired_(std::make_shared<bool>(false)), cancelled_(std::make_shared<bool>(false)) {
    timer_.expires_after(after);
    timer_.async_wait([expired = expired_, cancelled = cancelled_, f = std::move(on_expire)](
                          const boost::system::error_code& ec) {
      if (ec || *cancelled) return;
      *expired = true;
      f();
    });
  }
  ~Deadline() {
    *cancelled_ = true;
    timer_.cancel();
  }
  bool expired() const { return *expired_; }
  const std::shared_ptr<bool>& flag() const { return expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
  std::shared_ptr<bool> cancelled_;
};

struct UdpTarget {
  udp::endpoint endpoint;
  std::optional<PeerId> peer;
};

// "/ip4|ip6/A/udp/P/quic-v1" with an optional trailing /p2p/.
std::optional<UdpTarget> quic_target(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.size() < 3 || c.size() > 4) return std::nullopt;
  if (c[1].protocol != Protocol::udp || c[2].protocol != Protocol::quic_v1) return std::nullopt;
  UdpTarget t;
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
    t.peer = PeerId::from_bytes(c[3].value);
  }
  return t;
}

Multiaddr to_multiaddr(const udp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v4()) return Multiaddr::ip4_udp_quic(addr.to_v4().to_bytes(), ep.port());
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return Multiaddr::ip4_udp_quic(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), ep.port());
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
  for (const auto& address : platform::interface_addresses(ep.address().is_v4())) {
    if (address.is_v4()) {
      out.push_back(Multiaddr::ip4_udp_quic(address.to_v4().to_bytes(), ep.port()));
    } else {
      out.push_back(Multiaddr::ip6_udp_quic(address.to_v6().to_bytes(), ep.port()));
    }
  }
  std::vector<Multiaddr> unique;
  for (auto& a : out)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  return unique;
}

}  // namespace

// The state of one inbound exchange shared between its stream task and its ResponseChannel.
struct InboundSlot {
  explicit InboundSlot(const Strand& s) : strand(s), changed(s) {}
  Strand strand;
  Notifier changed;                 // strand only
  std::atomic<bool> open{true};     // any thread: still answerable
  std::optional<Bytes> response;    // strand only
  bool dropped = false;             // strand only: the channel went away unanswered
};

class SwarmCore : public ConnectionObserver, public std::enable_shared_from_this<SwarmCore> {
 public:
  SwarmCore(SwarmConfig cfg, asio::any_io_executor ex)
      : cfg_(std::move(cfg)),
        strand_(asio::make_strand(ex)),
        local_(PeerId::from_ed25519(cfg_.keypair.public_key())),
        creds_(std::make_shared<TlsCredentials>(cfg_.keypair, test_certificate_flaw())),
        signal_(ex, 1),
        peers_changed_(strand_) {
    settings_.handshake_timeout = cfg_.connection_timeout;
  }

  // --- called from any thread ---------------------------------------------------------------

  void listen(const Multiaddr& addr) {
    auto target = quic_target(addr);
    if (!target || target->peer) throw ListenError("cannot listen on " + addr.to_string() + ": not an ip/udp/quic-v1 address");
    udp::socket sock(strand_);
    try {
      sock.open(target->endpoint.protocol());
      if (target->endpoint.address().is_v6()) sock.set_option(boost::asio::ip::v6_only(true));
      sock.bind(target->endpoint);
    } catch (const boost::system::system_error& e) {
      throw ListenError("cannot listen on " + addr.to_string() + ": " + e.code().message());
    }
    auto ep = std::make_shared<Endpoint>(strand_, std::move(sock), creds_, settings_, this, true, log_fn());
    asio::post(strand_, [self = shared_from_this(), ep] {
      if (self->shut_) {
        ep->close();
        return;
      }
      self->endpoints_.push_back(ep);
      ep->start();
      for (auto& a : interface_addresses(ep->local_endpoint())) {
        {
          std::lock_guard lock(self->mu_);
          if (std::find(self->listen_addrs_.begin(), self->listen_addrs_.end(), a) != self->listen_addrs_.end()) continue;
          self->listen_addrs_.push_back(a);
        }
        self->log(LogLevel::debug, "listening on " + a.to_string());
        self->emit(event::NewListenAddr{a});
      }
    });
  }

  void dial(const Multiaddr& addr) {
    auto target = quic_target(addr);
    if (!target) throw DialError("cannot dial " + addr.to_string() + ": not an ip/udp/quic-v1 address");
    if (target->peer && *target->peer == local_) throw DialError("cannot dial the local peer");
    asio::post(strand_, [self = shared_from_this(), addr, t = *target] { self->start_dial(addr, t); });
  }

  RequestId send_request(const PeerId& peer, std::string_view protocol, Bytes request) {
    RequestId id = next_request_++;
    asio::co_spawn(strand_, outbound(shared_from_this(), id, peer, std::string(protocol), std::move(request)),
                   asio::detached);
    return id;
  }

  bool send_response(std::shared_ptr<InboundSlot> slot, Bytes response) {
    if (!slot || !slot->open.exchange(false)) return false;
    asio::post(slot->strand, [slot, r = std::move(response)]() mutable {
      slot->response = std::move(r);
      slot->changed.notify();
    });
    return true;
  }

  std::vector<PeerId> connected_peers() const {
    std::lock_guard lock(mu_);
    std::vector<PeerId> out;
    for (auto& [p, n] : connected_)
      if (n > 0) out.push_back(p);
    return out;
  }
  bool is_connected(const PeerId& p) const {
    std::lock_guard lock(mu_);
    auto it = connected_.find(p);
    return it != connected_.end() && it->second > 0;
  }
  std::vector<Multiaddr> listen_addresses() const {
    std::lock_guard lock(mu_);
    return listen_addrs_;
  }

  std::optional<SwarmEvent> try_next_event() {
    std::lock_guard lock(ev_mu_);
    if (events_.empty()) return std::nullopt;
    SwarmEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool events_closed() const {
    std::lock_guard lock(ev_mu_);
    return ev_closed_ && events_.empty();
  }
  asio::awaitable<void> wait_event() {
    for (;;) {
      {
        std::lock_guard lock(ev_mu_);
        if (!events_.empty() || ev_closed_) co_return;
      }
      co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  void shutdown() {
    {
      std::lock_guard lock(ev_mu_);
      if (ev_closed_) return;
      ev_closed_ = true;
    }
    signal_.try_send(boost::system::error_code{});
    asio::post(strand_, [self = shared_from_this()] { self->shutdown_on_strand(); });
  }

  const PeerId& local() const { return local_; }

  // --- strand only ---------------------------------------------------------------------------

  void on_established(const std::shared_ptr<Connection>& c) override {
    // Inbound connections become known here; their streams are reported after this.
    if (c->inbound() && !shut_) ensure_tracked(c);
    auto it = conns_.find(c->serial());
    if (shut_ || it == conns_.end()) {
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
      n = ++connected_[peer];
    }
    log(LogLevel::debug, "connection established with " + peer.to_base58() + " at " + st.address.to_string());
    emit(event::ConnectionEstablished{peer, st.address, c->inbound(), n});
    update_idle(st);
    asio::co_spawn(strand_, ping_loop(shared_from_this(), it->second), asio::detached);
    peers_changed_.notify();
  }

  void on_closed(const std::shared_ptr<Connection>& c, const std::string& reason) override {
    auto it = conns_.find(c->serial());
    if (it == conns_.end()) return;
    auto st = it->second;
    conns_.erase(it);
    st->idle_timer.cancel();
    st->ping_timer.cancel();
    st->slots_changed.notify();
    for (auto& s : st->inbound_slots) s->changed.notify();
    if (st->dialing && c->expected_peer()) --dialing_[*c->expected_peer()];
    if (st->established) {
      const PeerId& peer = c->remote_peer();
      size_t n;
      {
        std::lock_guard lock(mu_);
        n = --connected_[peer];
        if (n == 0) connected_.erase(peer);
      }
      log(LogLevel::debug, "connection with " + peer.to_base58() + " closed: " + reason);
      if (!shut_) emit(event::ConnectionClosed{peer, reason, n});
    } else if (!c->inbound()) {
      log(LogLevel::debug, "dial of " + st->address.to_string() + " failed: " + reason);
      if (!shut_) emit(event::DialFailure{c->expected_peer(), st->address, reason});
    } else {
      log(LogLevel::debug, "inbound connection from " + st->address.to_string() + " failed: " + reason);
    }
    peers_changed_.notify();
  }

  void on_inbound_stream(const std::shared_ptr<Connection>& c, std::shared_ptr<QuicStream> s) override {
    auto it = conns_.find(c->serial());
    if (shut_ || it == conns_.end()) {
      s->reset();
      return;
    }
    asio::co_spawn(strand_, inbound(shared_from_this(), it->second, std::move(s)), asio::detached);
  }

 private:
  struct ConnState {
    ConnState(const Strand& s, std::shared_ptr<Connection> c, Multiaddr a)
        : conn(std::move(c)), address(std::move(a)), idle_timer(s), ping_timer(s), slots_changed(s) {}
    std::shared_ptr<Connection> conn;
    Multiaddr address;
    bool established = false;
    bool dialing = false;
    size_t active = 0;  // request-response exchanges in flight
    asio::steady_timer idle_timer;
    asio::steady_timer ping_timer;
    Notifier slots_changed;
    std::unordered_map<std::string, size_t> inbound_count, outbound_count;
    std::unordered_set<std::shared_ptr<InboundSlot>> inbound_slots;
  };

  LogFn log_fn() {
    if (!cfg_.log) return nullptr;
    return [sink = cfg_.log](int level, const std::string& m) {
      sink(level == 0 ? LogLevel::debug : level == 1 ? LogLevel::info : LogLevel::warn, m);
    };
  }
  void log(LogLevel level, const std::string& m) const {
    if (cfg_.log) cfg_.log(level, m);
  }

  void emit(SwarmEvent e) {
    {
      std::lock_guard lock(ev_mu_);
      if (ev_closed_) return;
      events_.push_back(std::move(e));
    }
    signal_.try_send(boost::system::error_code{});
  }

  const RequestResponseProtocol* protocol(std::string_view id) const {
    for (auto& p : cfg_.protocols)
      if (p.id == id) return &p;
    return nullptr;
  }

  std::shared_ptr<Endpoint> endpoint_for(const udp::endpoint& remote) {
    bool v4 = remote.address().is_v4();
    for (auto& ep : endpoints_)
      if (!ep->closed() && ep->local_endpoint().address().is_v4() == v4) return ep;
    // No listener of this family: dials leave from a socket of their own that accepts nothing.
    udp::socket sock(strand_);
    sock.open(remote.protocol());
    sock.bind(udp::endpoint(remote.protocol(), 0));
    auto ep = std::make_shared<Endpoint>(strand_, std::move(sock), creds_, settings_, this, false, log_fn());
    ep->start();
    endpoints_.push_back(ep);
    return ep;
  }

  void start_dial(const Multiaddr& addr, const UdpTarget& t) {
    if (shut_) return;
    if (t.peer) {
      bool connected;
      {
        std::lock_guard lock(mu_);
        connected = connected_.count(*t.peer) > 0;
      }
      if (connected || dialing_[*t.peer] > 0) {
        log(LogLevel::debug, "not dialing " + t.peer->to_base58() + ": already connected or dialing");
        return;
      }
    }
    try {
      auto ep = endpoint_for(t.endpoint);
      auto c = ep->connect(t.endpoint, t.peer);
      auto st = std::make_shared<ConnState>(strand_, c, addr.without_peer_id());
      st->dialing = true;
      if (t.peer) ++dialing_[*t.peer];
      conns_[c->serial()] = st;
    } catch (const std::exception& e) {
      emit(event::DialFailure{t.peer, addr.without_peer_id(), e.what()});
    }
  }

  void ensure_tracked(const std::shared_ptr<Connection>& c) {
    if (conns_.count(c->serial())) return;
    conns_[c->serial()] = std::make_shared<ConnState>(strand_, c, to_multiaddr(c->remote_endpoint()));
  }

  // Starts or stops the idle period of a connection after its number of exchanges changed.
  void update_idle(ConnState& st) {
    if (st.active > 0 || !st.established) {
      st.idle_timer.cancel();
      return;
    }
    st.idle_timer.expires_after(cfg_.idle_connection_timeout);
    st.idle_timer.async_wait([w = std::weak_ptr<Connection>(st.conn), self = weak_from_this()](
                                 const boost::system::error_code& ec) {
      if (ec) return;
      auto c = w.lock();
      auto core = self.lock();
      if (!c || !core) return;
      auto it = core->conns_.find(c->serial());
      if (it == core->conns_.end() || it->second->active > 0) return;
      core->log(LogLevel::debug, "closing idle connection with " + c->remote_peer().to_base58());
      c->close("idle");
    });
  }

  void begin_exchange(ConnState& st) {
    ++st.active;
    update_idle(st);
  }
  void end_exchange(ConnState& st) {
    if (st.active > 0) --st.active;
    if (!st.conn->closed()) update_idle(st);
  }

  std::shared_ptr<ConnState> pick_connection(const PeerId& peer) {
    std::shared_ptr<ConnState> best;
    for (auto& [serial, st] : conns_) {
      if (!st->established || st->conn->closed() || st->conn->remote_peer() != peer) continue;
      if (!best || st->active < best->active) best = st;
    }
    return best;
  }

  static asio::awaitable<void> outbound(std::shared_ptr<SwarmCore> self, RequestId id, PeerId peer, std::string proto,
                                        Bytes request) {
    std::shared_ptr<QuicStream> stream;
    std::shared_ptr<ConnState> st;
    bool counted = false;
    auto stream_slot = std::make_shared<std::weak_ptr<QuicStream>>();
    auto conn_slot = std::make_shared<std::weak_ptr<ConnState>>();
    Deadline deadline(self->strand_, self->cfg_.request_timeout, [self, stream_slot, conn_slot] {
      if (auto s = stream_slot->lock()) s->reset();
      if (auto c = conn_slot->lock()) {
        c->slots_changed.notify();
        c->conn->wake_openers();
      }
      self->peers_changed_.notify();
    });
    std::string failure;
    try {
      const RequestResponseProtocol* p = self->protocol(proto);
      if (!p || !p->outbound) throw StreamError("protocol not supported locally: " + proto);
      // A connection to the peer, or one being dialed.
      for (;;) {
        if (self->shut_) throw StreamError("swarm shut down");
        if (deadline.expired()) throw StreamError("request timed out");
        st = self->pick_connection(peer);
        if (st) break;
        auto d = self->dialing_.find(peer);
        if (d == self->dialing_.end() || d->second == 0) throw StreamError("not connected to peer");
        co_await self->peers_changed_.wait();
      }
      *conn_slot = st;
      while (st->outbound_count[proto] >= self->cfg_.max_concurrent_streams) {
        if (deadline.expired()) throw StreamError("request timed out");
        if (st->conn->closed()) throw StreamError("connection closed");
        co_await st->slots_changed.wait();
      }
      ++st->outbound_count[proto];
      counted = true;
      self->begin_exchange(*st);
      stream = co_await st->conn->open_stream(deadline.flag());
      *stream_slot = stream;
      std::vector<std::string> protos{proto};
      co_await multistream_dial(*stream, protos);
      co_await stream->write_owned(std::move(request));
      stream->close_write();
      bool truncated = false;
      Bytes response = co_await read_to_end(*stream, p->max_response_size, &truncated);
      if (truncated) stream->stop_reading();
      if (!self->shut_) self->emit(event::Response{peer, id, std::move(response)});
    } catch (const NegotiationError& e) {
      failure = deadline.expired() ? "request timed out" : e.what();
    } catch (const std::exception& e) {
      failure = deadline.expired() ? "request timed out" : e.what();
    }
    if (!failure.empty()) {
      if (stream) stream->reset();
      self->log(LogLevel::debug, "outbound request " + std::to_string(id) + " to " + peer.to_base58() + " failed: " + failure);
      if (!self->shut_) self->emit(event::OutboundFailure{peer, id, failure});
    }
    if (counted) {
      --st->outbound_count[proto];
      st->slots_changed.notify();
      self->end_exchange(*st);
    }
  }

  static asio::awaitable<void> inbound(std::shared_ptr<SwarmCore> self, std::shared_ptr<ConnState> st,
                                       std::shared_ptr<QuicStream> stream) {
    const PeerId peer = st->conn->remote_peer();
    std::string proto;
    {
      Deadline negotiation(self->strand_, self->cfg_.request_timeout, [stream] { stream->reset(); });
      // Named: a capturing lambda temporary inside a co_await expression is destroyed twice by
      // GCC 12.
      std::function<bool(std::string_view)> supported = [&self](std::string_view id) {
        if (id == kPingProtocol) return true;
        auto* p = self->protocol(id);
        return p && p->inbound;
      };
      try {
        proto = co_await multistream_listen(*stream, supported);
      } catch (const std::exception& e) {
        self->log(LogLevel::debug, "inbound stream from " + peer.to_base58() + " not negotiated: " + e.what());
        stream->reset();
        co_return;
      }
    }
    if (proto == kPingProtocol) {
      co_await serve_ping(self, stream);
      co_return;
    }
    const RequestResponseProtocol* p = self->protocol(proto);
    if (st->inbound_count[proto] >= self->cfg_.max_concurrent_streams) {
      self->log(LogLevel::debug, "too many inbound " + proto + " streams from " + peer.to_base58() + "; reset");
      stream->reset();
      co_return;
    }
    ++st->inbound_count[proto];
    self->begin_exchange(*st);
    bool counted = true;
    auto release = [&] {
      if (!counted) return;
      counted = false;
      --st->inbound_count[proto];
      self->end_exchange(*st);
    };
    RequestId id = self->next_request_++;
    auto slot = std::make_shared<InboundSlot>(self->strand_);
    st->inbound_slots.insert(slot);
    Deadline deadline(self->strand_, self->cfg_.request_timeout, [stream, slot] {
      slot->open = false;
      stream->reset();
      slot->changed.notify();
    });
    std::string failure;
    bool delivered = false;
    try {
      bool truncated = false;
      Bytes request = co_await read_to_end(*stream, p->max_request_size, &truncated);
      if (truncated) stream->stop_reading();
      if (self->shut_) throw StreamError("swarm shut down");
      self->emit(event::InboundRequest{peer, id, proto, std::move(request), ResponseChannel(slot)});
      delivered = true;
      while (!slot->response && !slot->dropped) {
        if (deadline.expired()) throw StreamError("request timed out");
        if (st->conn->closed() || self->shut_) throw StreamError("connection closed");
        co_await slot->changed.wait();
      }
      if (slot->dropped && !slot->response) throw StreamError("response omitted");
      co_await stream->write_owned(std::move(*slot->response));
      stream->close_write();
      // The slot is free once the response is handed over: the requester may open its next
      // stream as soon as it has read this one, before our transport hears its acknowledgement.
      release();
      co_await stream->wait_acknowledged();
      if (!self->shut_) self->emit(event::ResponseSent{peer, id});
    } catch (const std::exception& e) {
      failure = deadline.expired() ? "request timed out" : e.what();
    }
    slot->open = false;
    st->inbound_slots.erase(slot);
    if (!failure.empty()) {
      stream->reset();
      self->log(LogLevel::debug, "inbound request " + std::to_string(id) + " from " + peer.to_base58() + " failed: " + failure);
      if (!self->shut_ && delivered) self->emit(event::InboundFailure{peer, id, failure});
    }
    release();
  }

  static asio::awaitable<void> serve_ping(std::shared_ptr<SwarmCore> self, std::shared_ptr<QuicStream> stream) {
    // Echo every 32-byte ping until the peer closes; a peer silent for longer than the ping
    // time-out loses the stream.
    uint8_t buf[kPingSize];
    for (;;) {
      Deadline idle(self->strand_, self->cfg_.ping_timeout + self->cfg_.ping_interval, [stream] { stream->reset(); });
      try {
        size_t got = 0;
        while (got < kPingSize) {
          size_t n = co_await stream->read_some(std::span<uint8_t>(buf + got, kPingSize - got));
          if (n == 0) break;
          got += n;
        }
        if (got < kPingSize) {
          stream->close_write();
          co_return;
        }
        co_await stream->write(std::span<const uint8_t>(buf, kPingSize));
      } catch (const std::exception&) {
        stream->reset();
        co_return;
      }
    }
  }

  static asio::awaitable<void> ping_loop(std::shared_ptr<SwarmCore> self, std::shared_ptr<ConnState> st) {
    std::shared_ptr<QuicStream> stream;
    const std::string peer = st->conn->remote_peer().to_base58();
    while (!self->shut_ && !st->conn->closed()) {
      st->ping_timer.expires_after(self->cfg_.ping_interval);
      auto [ec] = co_await st->ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || self->shut_ || st->conn->closed()) break;
      auto slot = std::make_shared<std::weak_ptr<QuicStream>>(stream);
      Deadline deadline(self->strand_, self->cfg_.ping_timeout, [slot, st] {
        if (auto s = slot->lock()) s->reset();
        st->conn->wake_openers();
      });
      try {
        if (!stream) {
          stream = co_await st->conn->open_stream(deadline.flag());
          *slot = stream;
          std::vector<std::string> protos{std::string(kPingProtocol)};
          co_await multistream_dial(*stream, protos);
        }
        uint8_t payload[kPingSize], echo[kPingSize];
        gnutls_rnd(GNUTLS_RND_NONCE, payload, kPingSize);
        auto start = std::chrono::steady_clock::now();
        co_await stream->write(std::span<const uint8_t>(payload, kPingSize));
        co_await read_exact(*stream, std::span<uint8_t>(echo, kPingSize));
        if (std::memcmp(payload, echo, kPingSize) != 0) throw StreamError("ping answer does not match");
        auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        self->log(LogLevel::debug, "ping " + peer + ": " + std::to_string(rtt.count()) + " us");
      } catch (const std::exception& e) {
        self->log(LogLevel::debug, "ping " + peer + " failed: " + (deadline.expired() ? "timed out" : e.what()));
        if (stream) stream->reset();
        stream.reset();
      }
    }
    if (stream) {
      stream->close_write();
    }
  }

  void shutdown_on_strand() {
    if (shut_) return;
    shut_ = true;
    auto eps = std::move(endpoints_);
    endpoints_.clear();
    for (auto& ep : eps) ep->close();
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [serial, st] : conns) {
      st->conn->close("shutting down");
      st->idle_timer.cancel();
      st->ping_timer.cancel();
      st->slots_changed.notify();
      st->conn->wake_openers();
      for (auto& s : st->inbound_slots) s->changed.notify();
    }
    {
      std::lock_guard lock(mu_);
      connected_.clear();
    }
    peers_changed_.notify();
    signal_.close();
  }

  SwarmConfig cfg_;
  Strand strand_;
  PeerId local_;
  std::shared_ptr<TlsCredentials> creds_;
  TransportSettings settings_;
  std::atomic<RequestId> next_request_{1};

  // Any thread, under mu_.
  mutable std::mutex mu_;
  std::unordered_map<PeerId, size_t> connected_;
  std::vector<Multiaddr> listen_addrs_;

  // Any thread, under ev_mu_.
  mutable std::mutex ev_mu_;
  std::deque<SwarmEvent> events_;
  bool ev_closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;

  // Strand only.
  bool shut_ = false;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns_;
  std::unordered_map<PeerId, size_t> dialing_;
  Notifier peers_changed_;

  friend class libp2p::Swarm;
};

}  // namespace detail

// --- ResponseChannel ---------------------------------------------------------------------------

ResponseChannel::ResponseChannel(std::shared_ptr<detail::InboundSlot> slot) : slot_(std::move(slot)) {}
ResponseChannel::ResponseChannel(ResponseChannel&&) noexcept = default;
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& o) noexcept {
  if (this != &o) {
    ResponseChannel old(std::move(*this));
    slot_ = std::move(o.slot_);
  }
  return *this;
}
ResponseChannel::~ResponseChannel() {
  if (slot_ && slot_->open.exchange(false)) {
    detail::asio::post(slot_->strand, [slot = slot_] {
      slot->dropped = true;
      slot->changed.notify();
    });
  }
}
bool ResponseChannel::is_open() const { return slot_ && slot_->open; }

// --- Swarm -------------------------------------------------------------------------------------

Swarm::Swarm(SwarmConfig config, boost::asio::any_io_executor executor)
    : core_(std::make_shared<detail::SwarmCore>(std::move(config), std::move(executor))) {}

Swarm::~Swarm() { core_->shutdown(); }

const PeerId& Swarm::local_peer_id() const { return core_->local(); }
void Swarm::listen(const Multiaddr& address) { core_->listen(address); }
std::vector<Multiaddr> Swarm::listen_addresses() const { return core_->listen_addresses(); }
void Swarm::dial(const Multiaddr& address) { core_->dial(address); }
std::vector<PeerId> Swarm::connected_peers() const { return core_->connected_peers(); }
bool Swarm::is_connected(const PeerId& peer) const { return core_->is_connected(peer); }
RequestId Swarm::send_request(const PeerId& peer, std::string_view protocol, Bytes request) {
  return core_->send_request(peer, protocol, std::move(request));
}
bool Swarm::send_response(ResponseChannel channel, Bytes response) {
  auto slot = std::move(channel.slot_);
  return core_->send_response(std::move(slot), std::move(response));
}
boost::asio::awaitable<void> Swarm::wait_event() { return core_->wait_event(); }
std::optional<SwarmEvent> Swarm::try_next_event() { return core_->try_next_event(); }
boost::asio::awaitable<std::optional<SwarmEvent>> Swarm::next_event() {
  auto core = core_;
  for (;;) {
    if (auto e = core->try_next_event()) co_return e;
    if (core->events_closed()) co_return std::nullopt;
    co_await core->wait_event();
  }
}
void Swarm::shutdown() { core_->shutdown(); }

std::string_view event_name(const SwarmEvent& e) {
  static constexpr std::string_view names[] = {"NewListenAddr", "ConnectionEstablished", "ConnectionClosed",
                                               "DialFailure",   "InboundRequest",        "Response",
                                               "OutboundFailure", "InboundFailure",      "ResponseSent"};
  return names[e.index()];
}

}  // namespace libp2p
