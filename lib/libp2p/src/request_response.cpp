#include "request_response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "libp2p/buffer_pool.hpp"
#include "libp2p/multistream.hpp"

namespace libp2p::detail {

namespace {

// Piece sizes of piecewise bodies. A response piece is queued on the stream as it is (the stream
// keeps it until the peer acknowledges it): small enough that the first packets leave while the
// rest is still being produced, large enough that each turn of the connection's flush fills
// whole packet batches (64 KiB pieces measured slower for multi-MiB bodies). Received bytes are
// copied through one buffer of 64 KiB into the sink, which stays in the cache instead of growing a
// body of many MiB.
constexpr size_t kBodyPiece = kResponseBodyPiece;
// How far a piecewise body is produced ahead of the peer's acknowledgements. The stream would
// take up to its whole send buffer (8 MiB), so a seed answering eight 3.7 MB chunk responses at
// once held them all whole in unacknowledged pieces; a few pieces ahead keep a loopback path busy
// (its bandwidth-delay product is far below this) while each exchange holds at most this much.
constexpr size_t kBodyAhead = kResponseBodyInFlight - kResponseBodyPiece;
constexpr size_t kSinkPiece = 64 * 1024;

}  // namespace

// --- StreamSlot --------------------------------------------------------------------------------

bool StreamSlot::take(ConnectionManager& conns, std::shared_ptr<ConnState> st,
                      std::shared_ptr<ConnExchanges> ex, Direction dir, const std::string& protocol,
                      size_t limit) {
  release();
  size_t& count = (dir == Direction::inbound ? ex->inbound : ex->outbound)[protocol];
  if (count >= limit) return false;
  ++count;
  conns.begin_exchange(*st);
  conns_ = &conns;
  st_ = std::move(st);
  ex_ = std::move(ex);
  count_ = &count;
  return true;
}

void StreamSlot::release() {
  if (!count_) return;
  --*count_;
  count_ = nullptr;
  ex_->changed.notify();
  conns_->end_exchange(*st_);
  ex_.reset();
  st_.reset();
}

// --- RequestResponse ---------------------------------------------------------------------------

RequestResponse::RequestResponse(std::shared_ptr<SwarmContext> ctx, std::shared_ptr<ConnectionManager> conns)
    : ctx_(std::move(ctx)), conns_(std::move(conns)) {}

RequestId RequestResponse::send_request(const PeerId& peer, std::string_view protocol, Bytes request,
                                        std::shared_ptr<ResponseSink> sink) {
  RequestId id = ctx_->next_request_id();
  asio::co_spawn(
      ctx_->strand(),
      outbound(shared_from_this(), id, peer, std::string(protocol), std::move(request), std::move(sink)),
      asio::detached);
  return id;
}

bool RequestResponse::send_response(std::shared_ptr<InboundSlot> slot, Bytes response) {
  if (!slot || !slot->open.exchange(false)) return false;
  asio::post(slot->strand, [slot, r = std::move(response)]() mutable {
    slot->response = std::move(r);
    slot->changed.notify();
  });
  return true;
}

bool RequestResponse::send_response(std::shared_ptr<InboundSlot> slot, std::unique_ptr<ResponseBody> body) {
  if (!body) return send_response(std::move(slot), Bytes{});
  if (!slot || !slot->open.exchange(false)) return false;
  asio::post(slot->strand, [slot, b = std::move(body)]() mutable {
    slot->body = std::move(b);
    slot->changed.notify();
  });
  return true;
}

std::shared_ptr<ConnExchanges> RequestResponse::exchanges(const ConnState& st) {
  auto it = by_conn_.find(st.conn->serial());
  if (it != by_conn_.end()) return it->second;
  auto ex = std::make_shared<ConnExchanges>(ctx_->strand());
  // An ended connection is not recorded (nothing would remove it); its exchanges fail on their
  // own as they find it closed.
  if (!st.conn->closed()) by_conn_.emplace(st.conn->serial(), ex);
  return ex;
}

void RequestResponse::connection_ended(ConnState& st) {
  auto it = by_conn_.find(st.conn->serial());
  if (it == by_conn_.end()) return;
  auto ex = std::move(it->second);
  by_conn_.erase(it);
  ex->changed.notify();
  for (auto& s : ex->waiting) s->changed.notify();
}

asio::awaitable<void> RequestResponse::outbound(std::shared_ptr<RequestResponse> self, RequestId id,
                                                PeerId peer, std::string proto, Bytes request,
                                                std::shared_ptr<ResponseSink> sink) {
  auto& ctx = *self->ctx_;
  auto& conns = *self->conns_;
  std::shared_ptr<QuicStream> stream;
  StreamSlot slot;
  auto stream_ref = std::make_shared<std::weak_ptr<QuicStream>>();
  auto conn_ref = std::make_shared<std::weak_ptr<ConnState>>();
  auto exchanges_ref = std::make_shared<std::weak_ptr<ConnExchanges>>();
  Deadline deadline(ctx.strand(), ctx.config().request_timeout,
                    [conns = self->conns_, stream_ref, conn_ref, exchanges_ref] {
                      if (auto s = stream_ref->lock()) s->reset();
                      if (auto ex = exchanges_ref->lock()) ex->changed.notify();
                      if (auto c = conn_ref->lock()) c->conn->wake_openers();
                      conns->notify_peers_changed();
                    });
  std::string failure;
  try {
    const RequestResponseProtocol* p = ctx.protocol(proto);
    if (!p || !p->outbound) throw StreamError("protocol not supported locally: " + proto);
    // A connection to the peer, or one being dialed.
    std::shared_ptr<ConnState> st;
    for (;;) {
      if (ctx.shut()) throw StreamError("swarm shut down");
      if (deadline.expired()) throw StreamError(std::string(kRequestTimedOut));
      st = conns.pick_connection(peer);
      if (st) break;
      if (!conns.dialing(peer)) throw StreamError("not connected to peer");
      co_await conns.peers_changed();
    }
    auto ex = self->exchanges(*st);
    *conn_ref = st;
    *exchanges_ref = ex;
    while (!slot.take(conns, st, ex, Direction::outbound, proto, ctx.config().max_concurrent_streams)) {
      if (deadline.expired()) throw StreamError(std::string(kRequestTimedOut));
      if (st->conn->closed()) throw StreamError("connection closed");
      co_await ex->changed.wait();
    }
    stream = co_await st->conn->open_stream(deadline.flag());
    *stream_ref = stream;
    if (ex->accepted.count(proto)) {
      co_await dial_settled(*stream, proto, std::move(request));
    } else {
      std::vector<std::string> protos{proto};
      co_await multistream_dial(*stream, protos);
      ex->accepted.insert(proto);
      co_await stream->write_owned(std::move(request));
      stream->close_write();
    }
    bool truncated = false;
    Bytes response;
    if (sink) {
      // The same reading as read_to_end's, handed to the sink piece by piece.
      Bytes piece(std::min(kSinkPiece, std::max<size_t>(1, p->max_response_size)));
      size_t total = 0;
      for (;;) {
        if (total >= p->max_response_size) {
          truncated = co_await continues_past_cap(*stream);
          break;
        }
        size_t want = std::min(piece.size(), p->max_response_size - total);
        size_t n = co_await stream->read_some(std::span<uint8_t>(piece.data(), want));
        if (n == 0) break;
        total += n;
        sink->write(std::span<const uint8_t>(piece.data(), n));
      }
    } else {
      response = co_await read_to_end(*stream, p->max_response_size, &truncated);
    }
    if (truncated) stream->stop_reading();
    if (!ctx.shut()) ctx.events().emit(event::Response{peer, id, std::move(response), std::move(sink)});
  } catch (const std::exception& e) {
    failure = deadline.due() ? std::string(kRequestTimedOut) : e.what();
  }
  if (!failure.empty()) {
    if (stream) stream->reset();
    ctx.log(LogLevel::debug,
            "outbound request " + std::to_string(id) + " to " + peer.to_base58() + " failed: " + failure);
    if (!ctx.shut()) ctx.events().emit(event::OutboundFailure{peer, id, failure});
  }
  // The slot is released here, after the outcome was reported.
}

asio::awaitable<void> dial_settled(ByteStream& stream, const std::string& proto, Bytes request) {
  // The bytes of a full multistream-select 1.0 negotiation (libp2p specs:
  // connections/README.md#protocol-negotiation) followed by the request, in one write: the header,
  // the proposal, the request and the half-close leave together instead of a round trip apart.
  // Only the wait for the listener's echo is gone, as in rust-libp2p's "V1Lazy" dialer; the echo
  // is still read and checked before the response.
  Bytes out;
  append_multistream_message(out, kMultistreamHeader);
  append_multistream_message(out, proto);
  out.insert(out.end(), request.begin(), request.end());
  co_await stream.write_owned(std::move(out));
  stream.close_write();
  auto header = co_await read_multistream_message(stream);
  if (header != kMultistreamHeader) throw NegotiationError("multistream: unexpected header " + header);
  auto answer = co_await read_multistream_message(stream);
  if (answer == "na") throw NegotiationError("protocol not supported");
  if (answer != proto) throw NegotiationError("multistream: unexpected answer " + answer);
}

asio::awaitable<void> RequestResponse::write_body(SwarmContext& ctx, QuicStream& stream, ResponseBody& body) {
  for (;;) {
    co_await stream.wait_unacked_below(kBodyAhead);
    // Pieces come from the pool and go back to it once the peer has acknowledged them. The body
    // writes over the piece and it is cut to what was written, so it is not zero-filled first.
    Bytes piece = take_scratch_buffer(kBodyPiece);
    size_t n = body.next(std::span<uint8_t>(piece.data(), piece.size()));
    if (n == 0) {
      recycle_buffer(std::move(piece));
      co_return;
    }
    if (n < kBodyPiece / 2) {
      // A short piece (the last one, or a body that gives little at a time) is kept until the
      // peer acknowledges it: it should not hold a whole piece's room meanwhile.
      Bytes small(piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
      recycle_buffer(std::move(piece));
      piece = std::move(small);
    } else {
      piece.resize(n);
    }
    // A reset stream (time-out, peer gone) fails the write: the exchange ends there.
    co_await stream.write_owned(std::move(piece));
    // The connection's flush was scheduled by the write; letting it run before the next piece is
    // produced puts this piece on the wire while the next one is made.
    co_await asio::post(ctx.strand(), asio::use_awaitable);
  }
}

asio::awaitable<void> RequestResponse::serve(std::shared_ptr<RequestResponse> self,
                                             std::shared_ptr<ConnState> st, std::string proto,
                                             std::shared_ptr<QuicStream> stream) {
  auto& ctx = *self->ctx_;
  const PeerId peer = st->conn->remote_peer();
  const RequestResponseProtocol* p = ctx.protocol(proto);
  auto ex = self->exchanges(*st);
  StreamSlot stream_slot;
  if (!stream_slot.take(*self->conns_, st, ex, Direction::inbound, proto,
                        ctx.config().max_concurrent_streams)) {
    ctx.log(LogLevel::debug, "too many inbound " + proto + " streams from " + peer.to_base58() + "; reset");
    stream->reset();
    co_return;
  }
  RequestId id = ctx.next_request_id();
  auto slot = std::make_shared<InboundSlot>(ctx.strand());
  ex->waiting.insert(slot);
  Deadline deadline(ctx.strand(), ctx.config().request_timeout, [stream, slot] {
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
    if (ctx.shut()) throw StreamError("swarm shut down");
    ctx.events().emit(
        event::InboundRequest{peer, id, proto, std::move(request), make_response_channel(slot)});
    delivered = true;
    while (!slot->answered() && !slot->dropped) {
      if (deadline.expired()) throw StreamError(std::string(kRequestTimedOut));
      if (st->conn->closed() || ctx.shut()) throw StreamError("connection closed");
      co_await slot->changed.wait();
    }
    if (slot->dropped && !slot->answered()) throw StreamError("response omitted");
    if (slot->response) {
      co_await stream->write_owned(std::move(*slot->response));
    } else {
      co_await write_body(ctx, *stream, *slot->body);
    }
    stream->close_write();
    // The slot is free once the response is handed over: the requester may open its next
    // stream as soon as it has read this one, before our transport hears its acknowledgement.
    stream_slot.release();
    co_await stream->wait_acknowledged();
    // The body goes only now: its owner counts what it holds until the peer has it all.
    slot->body.reset();
    if (!ctx.shut()) ctx.events().emit(event::ResponseSent{peer, id});
  } catch (const std::exception& e) {
    failure = deadline.due() ? std::string(kRequestTimedOut) : e.what();
  }
  slot->open = false;
  slot->body.reset();
  ex->waiting.erase(slot);
  if (!failure.empty()) {
    stream->reset();
    ctx.log(LogLevel::debug,
            "inbound request " + std::to_string(id) + " from " + peer.to_base58() + " failed: " + failure);
    if (!ctx.shut() && delivered) ctx.events().emit(event::InboundFailure{peer, id, failure});
  }
  // A slot still held is released here, after the outcome was reported.
}

}  // namespace libp2p::detail
