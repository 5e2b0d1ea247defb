// The swarm: this library's whole networking surface for the system's code.
//
// A Swarm runs libp2p over QUIC v1 (RFC 9000 with the libp2p TLS handshake, libp2p specs:
// quic/README.md, tls/tls.md) under one Ed25519 host key. On each connection it negotiates every
// stream with multistream-select 1.0, serves and sends request-response exchanges for the
// protocols named in its configuration, and answers and sends pings (/ipfs/ping/1.0.0).
//
// Request-response framing (one exchange per stream): the requester opens a stream, negotiates
// the protocol, writes the request bytes and half-closes; the responder reads to the end of the
// stream (at most the protocol's request cap), answers with the response bytes and half-closes;
// the requester reads to the end (at most the response cap). Bodies are raw bytes; a body longer
// than its cap is cut at the cap and the rest is not read (so a codec above sees a cut text and
// fails on it). Bodies may also be handed over piecewise on both sides (ResponseSink, ResponseBody):
// the requester's bytes then go to its sink as they arrive, and the responder's body is produced
// piece by piece as the stream takes it, so producing, carrying and consuming a response overlap;
// the bytes on the wire, the caps, the time-outs and the events are those of the whole-body forms.
// Each exchange, inbound or outbound, must finish within `request_timeout`; at most
// `max_concurrent_streams` exchanges of one protocol run at once per connection and direction
// (further outbound requests wait for a slot within their time-out, further inbound streams are
// reset).
//
// Connections: every dial and every inbound connection must complete its handshake within
// `connection_timeout`. A connection stays open while exchanges run on it and for
// `idle_connection_timeout` after the last one ended (each new exchange restarts that period; pings
// do not count), then it is closed. Keeping idle connections for a while matters: a caller that
// dials a peer and asks it something shortly afterwards must still find the connection.
//
// Threading: every method may be called from any thread. All network work runs on a strand of the
// executor given to the constructor. Events queue up inside the swarm until their one reader takes
// them: wait_event() and try_next_event() form a pair that is safe to race against other awaitables
// (cancelling wait_event() never loses an event); next_event() combines them.
//
// Life cycle: shutdown() (or destroying the Swarm) closes every listener and connection (peers get
// a CONNECTION_CLOSE), fails the exchanges in flight without further events, and makes the event
// functions report the end. The swarm's tasks finish shortly afterwards on the executor.
//
// Logging: the library writes nothing itself; it hands lines to `SwarmConfig::log` (called on the
// swarm's strand; it must be thread-safe and must not call back into the swarm).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"

namespace libp2p {

// Identifies one request-response exchange, inbound or outbound; unique within a swarm.
using RequestId = uint64_t;

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
// The `reason` of an OutboundFailure (and InboundFailure) whose exchange ran out of its
// `request_timeout`: the peer accepted the stream but did not answer in time.
inline constexpr std::string_view kRequestTimedOut = "request timed out";

enum class LogLevel { debug, info, warn };
using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// One request-response protocol the swarm speaks.
struct RequestResponseProtocol {
  std::string id;                               // e.g. "/kevantor/model-chunk/1.0"
  size_t max_request_size = 1024 * 1024;        // bytes read from an inbound request at most
  size_t max_response_size = 10 * 1024 * 1024;  // bytes read from a response at most
  bool inbound = true;                          // offered to peers
  bool outbound = true;                         // usable for send_request
};

struct SwarmConfig {
  Ed25519Keypair keypair;  // the host key; the peer id derives from it
  std::vector<RequestResponseProtocol> protocols;
  std::chrono::milliseconds connection_timeout{10'000};  // handshake of every dial and inbound connection
  std::chrono::milliseconds request_timeout{10'000};     // per exchange, inbound and outbound
  size_t max_concurrent_streams = 100;                   // per protocol, connection and direction
  std::chrono::milliseconds idle_connection_timeout{30'000};  // kept open this long without exchanges
  // Inbound connections per listening address (handshakes included). A client beyond them is
  // refused at the QUIC level (CONNECTION_CLOSE with CONNECTION_REFUSED, reason "too many
  // connections") before any state is kept for it; dials of our own are not counted.
  size_t max_inbound_connections = 1024;
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds ping_timeout{20'000};
  LogSink log;  // optional
};

class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct InboundSlot;
class SwarmCore;
}  // namespace detail

// The way to answer one inbound request. Move-only; dropping it without answering resets the
// stream (the peer sees its request fail) and reports an InboundFailure "response omitted".
class ResponseChannel {
 public:
  ResponseChannel(ResponseChannel&&) noexcept;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();
  // False once the exchange ended (timed out, reset, connection gone) or was answered.
  bool is_open() const;

 private:
  friend class Swarm;
  friend class detail::SwarmCore;
  explicit ResponseChannel(std::shared_ptr<detail::InboundSlot> slot);
  std::shared_ptr<detail::InboundSlot> slot_;
};

// Takes the bytes of one response as they arrive (Swarm::send_request with a sink). Called on the
// swarm's strand, in stream order, with at most the protocol's response cap in all; the bytes
// beyond the cap are never read, so a consumer sees a cut body exactly as the whole-body form
// would hand it over. It must not block, throw or call into the swarm. The exchange's outcome is
// still one Response (carrying this sink, once every byte was written to it) or OutboundFailure.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void write(std::span<const uint8_t> bytes) = 0;
};

// A response produced piece by piece (Swarm::send_response with a body): the swarm asks for the
// next piece when the stream has taken the previous one, so the body need never exist whole.
// Called on the swarm's strand; it must not block, throw or call into the swarm. Dropped on the
// strand once the exchange ended: when the peer has acknowledged the whole response, or the
// stream failed (time-out, reset, connection gone, shutdown). Until then the stream holds at most
// kResponseBodyInFlight bytes of produced pieces beyond what the peer acknowledged.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Fills `out` (never empty) with the next bytes and returns how many; 0 once the body is complete.
  virtual size_t next(std::span<uint8_t> out) = 0;
};

// How far a piecewise body is produced ahead of the peer's acknowledgements: pieces of 256 KiB
// are made while fewer than 1 MiB are unacknowledged.
inline constexpr size_t kResponseBodyPiece = 256 * 1024;
inline constexpr size_t kResponseBodyInFlight = 1024 * 1024 + kResponseBodyPiece;

namespace event {
// A local address the swarm listens on, with the port actually bound; one per local interface
// address for a wildcard listen address.
struct NewListenAddr {
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  Multiaddr address;  // the remote address, without /p2p/
  bool inbound;
  size_t num_established;  // connections to this peer now, this one included
};
struct ConnectionClosed {
  PeerId peer;
  std::string reason;
  size_t num_established;  // connections to this peer still open
};
// A dial that did not end in a connection (unreachable, handshake failure, peer id mismatch,
// time-out).
struct DialFailure {
  std::optional<PeerId> peer;
  Multiaddr address;
  std::string reason;
};
struct InboundRequest {
  PeerId peer;
  RequestId id;
  std::string protocol;
  Bytes request;
  ResponseChannel channel;
};
struct Response {
  PeerId peer;
  RequestId id;
  Bytes response;                      // the whole body; empty when the request was sent with a sink
  std::shared_ptr<ResponseSink> sink;  // the request's sink, every byte written to it; else null
};
// An outbound request that did not get its response; `reason` is readable text such as
// "not connected to peer", "request timed out", "protocol not supported", "connection closed: ...".
struct OutboundFailure {
  PeerId peer;
  RequestId id;
  std::string reason;
};
struct InboundFailure {
  PeerId peer;
  RequestId id;
  std::string reason;
};
// The response of an inbound request was sent in full and acknowledged by the peer's transport.
struct ResponseSent {
  PeerId peer;
  RequestId id;
};
}  // namespace event

using SwarmEvent = std::variant<event::NewListenAddr, event::ConnectionEstablished, event::ConnectionClosed,
                                event::DialFailure, event::InboundRequest, event::Response,
                                event::OutboundFailure, event::InboundFailure, event::ResponseSent>;

class Swarm {
 public:
  Swarm(SwarmConfig config, boost::asio::any_io_executor executor);
  ~Swarm();  // shutdown()
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  // The strand all of the swarm's work runs on. A task that drives the swarm (an event loop) and
  // runs there too hands calls and events over within one thread: a post to a strand from inside
  // it runs right after the current handler, where a post from another strand wakes a second
  // thread, which costs tens of microseconds per hand-over on a loaded machine.
  boost::asio::any_io_executor executor() const;

  // Binds a UDP socket for "/ip4/A/udp/P/quic-v1" or "/ip6/A/udp/P/quic-v1" (port 0: any free
  // port) and serves inbound connections on it; outbound dials of the same address family leave
  // from this socket too. NewListenAddr events follow. Throws ListenError.
  void listen(const Multiaddr& address);
  // Listen addresses reported so far, in order.
  std::vector<Multiaddr> listen_addresses() const;

  // Starts a dial of "/ip4|ip6/A/udp/P/quic-v1[/p2p/PEER]". With /p2p/, the handshake fails unless
  // the remote proves to be that peer, and no dial starts when that peer is already connected or
  // being dialed. The outcome arrives as ConnectionEstablished or DialFailure. Throws DialError for
  // an address that cannot be dialed.
  void dial(const Multiaddr& address);

  // Peers with at least one established connection, in no particular order.
  std::vector<PeerId> connected_peers() const;
  bool is_connected(const PeerId& peer) const;

  // Sends a request on a connection to `peer` (waiting, within the request time-out, for a dial of
  // that peer still in progress). Ends in exactly one Response or OutboundFailure with the id
  // returned. An unknown or inbound-only protocol fails the same way.
  RequestId send_request(const PeerId& peer, std::string_view protocol, Bytes request);
  // The same with the response's bytes written to `sink` as they arrive (see ResponseSink); the
  // Response event then carries the sink and an empty `response`.
  RequestId send_request(const PeerId& peer, std::string_view protocol, Bytes request,
                         std::shared_ptr<ResponseSink> sink);
  // Answers an inbound request; false when the exchange had already ended (the response is dropped).
  bool send_response(ResponseChannel channel, Bytes response);
  // The same with a response produced piece by piece as the stream takes it (see ResponseBody).
  bool send_response(ResponseChannel channel, std::unique_ptr<ResponseBody> body);

  // Returns when an event is queued or the swarm has shut down. Cancellation-safe.
  boost::asio::awaitable<void> wait_event();
  // The oldest queued event, if any.
  std::optional<SwarmEvent> try_next_event();
  // The next event; nullopt once the swarm has shut down.
  boost::asio::awaitable<std::optional<SwarmEvent>> next_event();

  void shutdown();

 private:
  std::shared_ptr<detail::SwarmCore> core_;
};

// The readable name of an event kind ("NewListenAddr", ...), for logs and tests.
std::string_view event_name(const SwarmEvent& e);

}  // namespace libp2p
