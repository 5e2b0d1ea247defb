// Request-response (internal): one exchange per stream, inbound and outbound, for the protocols
// of the swarm's configuration. libp2p/swarm.hpp describes the framing, the caps and the
// time-outs.
//
// Every exchange holds a StreamSlot on its connection from the moment its stream counts against
// the protocol's limit (`max_concurrent_streams` per protocol, connection and direction) until it
// ends, whichever way it ends; the slot also keeps the connection from going idle.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "connection_manager.hpp"
#include "swarm_context.hpp"

namespace libp2p::detail {

// The state of one inbound exchange shared between its stream task and its ResponseChannel.
struct InboundSlot {
  explicit InboundSlot(const Strand& s) : strand(s), changed(s) {}
  Strand strand;
  Notifier changed;                    // strand only
  std::atomic<bool> open{true};        // any thread: still answerable
  std::optional<Bytes> response;       // strand only: a whole response
  std::unique_ptr<ResponseBody> body;  // strand only: or one given piecewise
  bool dropped = false;                // strand only: the channel went away unanswered
  bool answered() const { return response.has_value() || body != nullptr; }
};

// The request-response streams of one connection.
struct ConnExchanges {
  explicit ConnExchanges(const Strand& s) : changed(s) {}
  // Streams holding a slot, per protocol.
  std::unordered_map<std::string, size_t> inbound, outbound;
  Notifier changed;  // a slot was freed, or the connection ended
  // Inbound exchanges waiting for their response; woken when the connection ends.
  std::unordered_set<std::shared_ptr<InboundSlot>> waiting;
  // Protocols the peer has accepted on an outbound stream of this connection.
  std::unordered_set<std::string> accepted;
};

enum class Direction { inbound, outbound };

// A stream's place among the concurrent request-response streams of its protocol, connection and
// direction. Empty until take() succeeds; released by release() or at destruction.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() { release(); }

  // Takes a slot when fewer than `limit` are taken; false (and still empty) otherwise.
  bool take(ConnectionManager& conns, std::shared_ptr<ConnState> st, std::shared_ptr<ConnExchanges> ex,
            Direction dir, const std::string& protocol, size_t limit);
  void release();

 private:
  ConnectionManager* conns_ = nullptr;  // outlived: the exchange's task holds the swarm's parts
  std::shared_ptr<ConnState> st_;
  std::shared_ptr<ConnExchanges> ex_;
  size_t* count_ = nullptr;  // the protocol's entry in ex_ (map entries stay in place)
};

// Dialer side of one exchange whose protocol the peer has accepted on this connection before:
// the negotiation's bytes, the request and the half-close in one write, then the listener's
// echo read and checked (see the definition).
asio::awaitable<void> dial_settled(ByteStream& stream, const std::string& proto, Bytes request);

// Builds the ResponseChannel of an inbound exchange (defined beside ResponseChannel).
ResponseChannel make_response_channel(std::shared_ptr<InboundSlot> slot);

class RequestResponse : public std::enable_shared_from_this<RequestResponse> {
 public:
  RequestResponse(std::shared_ptr<SwarmContext> ctx, std::shared_ptr<ConnectionManager> conns);

  // Any thread: see Swarm::send_request and Swarm::send_response.
  // `sink` may be null: the response is then read whole.
  RequestId send_request(const PeerId& peer, std::string_view protocol, Bytes request,
                         std::shared_ptr<ResponseSink> sink);
  static bool send_response(std::shared_ptr<InboundSlot> slot, Bytes response);
  static bool send_response(std::shared_ptr<InboundSlot> slot, std::unique_ptr<ResponseBody> body);

  // Strand only. Serves an inbound stream negotiated for `protocol`, a configured inbound one.
  static asio::awaitable<void> serve(std::shared_ptr<RequestResponse> self, std::shared_ptr<ConnState> st,
                                     std::string protocol, std::shared_ptr<QuicStream> stream);
  // The connection ended (or the swarm shuts down): its exchanges' waits end.
  void connection_ended(ConnState& st);

 private:
  static asio::awaitable<void> outbound(std::shared_ptr<RequestResponse> self, RequestId id, PeerId peer,
                                        std::string proto, Bytes request, std::shared_ptr<ResponseSink> sink);
  // Queues `body` on `stream` piece by piece, each piece produced once the previous one was queued
  // and the connection had its turn to send.
  static asio::awaitable<void> write_body(SwarmContext& ctx, QuicStream& stream, ResponseBody& body);
  // The exchanges of `st`, recorded from the first use until the connection ends.
  std::shared_ptr<ConnExchanges> exchanges(const ConnState& st);

  std::shared_ptr<SwarmContext> ctx_;
  std::shared_ptr<ConnectionManager> conns_;
  std::unordered_map<uint64_t, std::shared_ptr<ConnExchanges>> by_conn_;  // strand only
};

}  // namespace libp2p::detail
