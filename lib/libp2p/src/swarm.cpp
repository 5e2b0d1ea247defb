/*
 * Builds one swarm and connects its parts. SwarmCore::create makes the shared context, then
 * connection management (given a weak pointer back to the core as its ConnectionHandler),
 * request-response and ping. Swarm's public calls forward to these parts. Connection events come
 * back through the handler on the strand: new connections start ping, ended ones end the waits of
 * both request-response and ping, and inbound streams are negotiated and handed to the part that
 * speaks their protocol. Shutdown has two steps: the event queue is closed on the caller's thread,
 * then the strand marks the context shut, shuts connections and finishes the queue.
 */
#include "libp2p/swarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <functional>

#include "connection_manager.hpp"
#include "libp2p/multistream.hpp"
#include "ping.hpp"
#include "request_response.hpp"
#include "swarm_context.hpp"

namespace libp2p {

namespace detail {

// Ties the parts of a swarm together: the public operations go to connection management or
// request-response, connections are announced to ping, and each inbound stream is negotiated
// here and handed to the part that speaks its protocol. Also runs the shutdown.
class SwarmCore : public ConnectionHandler, public std::enable_shared_from_this<SwarmCore> {
 public:
  // The constructor is private and the parts are made after it, because weak_from_this() only
  // works once a shared_ptr owns the core; conns_ must exist before rr_, which is given it.
  static std::shared_ptr<SwarmCore> create(SwarmConfig cfg, asio::any_io_executor ex) {
    auto core = std::shared_ptr<SwarmCore>(new SwarmCore(std::move(cfg), std::move(ex)));
    core->conns_ = std::make_shared<ConnectionManager>(core->ctx_, core->weak_from_this());
    core->rr_ = std::make_shared<RequestResponse>(core->ctx_, core->conns_);
    core->ping_ = std::make_shared<Ping>(core->ctx_);
    return core;
  }

  // --- any thread ----------------------------------------------------------------------------

  const PeerId& local() const { return ctx_->local(); }
  const Strand& strand() const { return ctx_->strand(); }
  ConnectionManager& connections() { return *conns_; }
  RequestResponse& request_response() { return *rr_; }
  EventQueue& events() { return ctx_->events(); }

  // close() returns true only for the first caller, so repeated shutdowns from Swarm::shutdown and
  // ~Swarm post a single strand task.
  void shutdown() {
    if (!ctx_->events().close()) return;
    asio::post(ctx_->strand(), [self = shared_from_this()] { self->shutdown_on_strand(); });
  }

  static ResponseChannel response_channel(std::shared_ptr<InboundSlot> slot) {
    return ResponseChannel(std::move(slot));
  }

  // --- strand only (ConnectionHandler) -------------------------------------------------------

  void connection_established(const std::shared_ptr<ConnState>& st) override { ping_->start(st); }

  // Request-response is told first, then ping, each ending its own waits for this connection.
  void connection_ended(ConnState& st) override {
    rr_->connection_ended(st);
    ping_->connection_ended(st);
  }

  // Each inbound stream gets its own detached coroutine, so a slow negotiation never holds up
  // another stream.
  void inbound_stream(const std::shared_ptr<ConnState>& st, std::shared_ptr<QuicStream> s) override {
    asio::co_spawn(ctx_->strand(), negotiate(shared_from_this(), st, std::move(s)), asio::detached);
  }

 private:
  SwarmCore(SwarmConfig cfg, asio::any_io_executor ex)
      : ctx_(std::make_shared<SwarmContext>(std::move(cfg), std::move(ex))) {}

  static asio::awaitable<void> negotiate(std::shared_ptr<SwarmCore> self, std::shared_ptr<ConnState> st,
                                         std::shared_ptr<QuicStream> stream) {
    auto& ctx = *self->ctx_;
    const PeerId peer = st->conn->remote_peer();
    std::string proto;
    {
      Deadline negotiation(ctx.strand(), ctx.config().request_timeout, [stream] { stream->reset(); });
      // Named: a capturing lambda temporary inside a co_await expression is destroyed twice by
      // GCC 12.
      std::function<bool(std::string_view)> supported = [&ctx](std::string_view id) {
        // Ping is always accepted; any other id only when it is configured and allows inbound
        // streams.
        if (id == kPingProtocol) return true;
        auto* p = ctx.protocol(id);
        return p && p->inbound;
      };
      try {
        proto = co_await multistream_listen(*stream, supported);
      } catch (const std::exception& e) {
        ctx.log(LogLevel::debug, "inbound stream from " + peer.to_base58() + " not negotiated: " + e.what());
        stream->reset();
        co_return;
      }
    }
    if (proto == kPingProtocol) {
      co_await Ping::serve(self->ping_, std::move(stream));
    } else {
      co_await RequestResponse::serve(self->rr_, std::move(st), std::move(proto), std::move(stream));
    }
  }

  // The shut() check makes this run once. mark_shut comes before the connections shut down so no
  // part starts new work meanwhile, and finish() comes last, after that work has stopped.
  void shutdown_on_strand() {
    if (ctx_->shut()) return;
    ctx_->mark_shut();
    conns_->shutdown();
    ctx_->events().finish();
  }

  std::shared_ptr<SwarmContext> ctx_;
  std::shared_ptr<ConnectionManager> conns_;
  std::shared_ptr<RequestResponse> rr_;
  std::shared_ptr<Ping> ping_;
};

ResponseChannel make_response_channel(std::shared_ptr<InboundSlot> slot) {
  return SwarmCore::response_channel(std::move(slot));
}

}  // namespace detail

// --- ResponseChannel ---------------------------------------------------------------------------

ResponseChannel::ResponseChannel(std::shared_ptr<detail::InboundSlot> slot) : slot_(std::move(slot)) {}
ResponseChannel::ResponseChannel(ResponseChannel&&) noexcept = default;
// The current slot is moved into `old`, whose destructor runs at the end of this block, so an
// unanswered previous channel still reports its drop.
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& o) noexcept {
  if (this != &o) {
    ResponseChannel old(std::move(*this));
    slot_ = std::move(o.slot_);
  }
  return *this;
}
ResponseChannel::~ResponseChannel() {
  // exchange(false) lets only the first party to close the slot post the drop; `dropped` is set on
  // the slot's strand because only the strand may touch it.
  if (slot_ && slot_->open.exchange(false)) {
    detail::asio::post(slot_->strand, [slot = slot_] {
      slot->dropped = true;
      slot->changed.notify();
    });
  }
}
bool ResponseChannel::is_open() const {
  return slot_ && slot_->open;
}

// --- Swarm -------------------------------------------------------------------------------------

Swarm::Swarm(SwarmConfig config, boost::asio::any_io_executor executor)
    : core_(detail::SwarmCore::create(std::move(config), std::move(executor))) {}

Swarm::~Swarm() {
  core_->shutdown();
}

const PeerId& Swarm::local_peer_id() const {
  return core_->local();
}
boost::asio::any_io_executor Swarm::executor() const {
  return core_->strand();
}
void Swarm::listen(const Multiaddr& address) {
  core_->connections().listen(address);
}
std::vector<Multiaddr> Swarm::listen_addresses() const {
  return core_->connections().listen_addresses();
}
void Swarm::dial(const Multiaddr& address) {
  core_->connections().dial(address);
}
std::vector<PeerId> Swarm::connected_peers() const {
  return core_->connections().connected_peers();
}
bool Swarm::is_connected(const PeerId& peer) const {
  return core_->connections().is_connected(peer);
}
RequestId Swarm::send_request(const PeerId& peer, std::string_view protocol, Bytes request) {
  return core_->request_response().send_request(peer, protocol, std::move(request), nullptr);
}
RequestId Swarm::send_request(const PeerId& peer, std::string_view protocol, Bytes request,
                              std::shared_ptr<ResponseSink> sink) {
  return core_->request_response().send_request(peer, protocol, std::move(request), std::move(sink));
}
bool Swarm::send_response(ResponseChannel channel, Bytes response) {
  // The slot is moved out first, so the channel's destructor sees no slot and posts no drop.
  auto slot = std::move(channel.slot_);
  return detail::RequestResponse::send_response(std::move(slot), std::move(response));
}
bool Swarm::send_response(ResponseChannel channel, std::unique_ptr<ResponseBody> body) {
  auto slot = std::move(channel.slot_);
  return detail::RequestResponse::send_response(std::move(slot), std::move(body));
}
boost::asio::awaitable<void> Swarm::wait_event() {
  return core_->events().wait();
}
std::optional<SwarmEvent> Swarm::try_next_event() {
  return core_->events().try_next();
}
boost::asio::awaitable<std::optional<SwarmEvent>> Swarm::next_event() {
  // The local copy keeps the core alive while this coroutine waits, even if the Swarm is destroyed
  // meanwhile.
  auto core = core_;
  for (;;) {
    // Queued events are taken before ended() is checked, so events left after close are still
    // delivered before nullopt.
    if (auto e = core->events().try_next()) co_return e;
    if (core->events().ended()) co_return std::nullopt;
    co_await core->events().wait();
  }
}
void Swarm::shutdown() {
  core_->shutdown();
}

std::string_view event_name(const SwarmEvent& e) {
  static constexpr std::string_view names[] = {"NewListenAddr",   "ConnectionEstablished", "ConnectionClosed",
                                               "DialFailure",     "InboundRequest",        "Response",
                                               "OutboundFailure", "InboundFailure",        "ResponseSent"};
  // The variant's index picks the name; the nine names must follow the order of SwarmEvent's
  // alternatives.
  return names[e.index()];
}

}  // namespace libp2p
