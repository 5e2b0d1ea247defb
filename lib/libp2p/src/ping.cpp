/*
 * Runs the ping protocol on the swarm strand. start spawns one loop per connection that, every
 * ping_interval, writes 32 random bytes on a reused stream, expects them echoed within
 * ping_timeout and logs the round trip. serve echoes inbound 32-byte blocks. timers_, keyed by
 * connection serial, lets connection_ended cancel a loop's sleep.
 */
#include "ping.hpp"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "libp2p/multistream.hpp"

namespace libp2p::detail {

namespace {
constexpr size_t kPingSize = 32;
}  // namespace

Ping::Ping(std::shared_ptr<SwarmContext> ctx) : ctx_(std::move(ctx)) {}

void Ping::start(const std::shared_ptr<ConnState>& st) {
  auto timer = std::make_shared<asio::steady_timer>(ctx_->strand());
  timers_[st->conn->serial()] = timer;
  asio::co_spawn(ctx_->strand(), loop(shared_from_this(), st, std::move(timer)), asio::detached);
}

void Ping::connection_ended(ConnState& st) {
  auto it = timers_.find(st.conn->serial());
  if (it == timers_.end()) return;
  it->second->cancel();
  timers_.erase(it);
}

asio::awaitable<void> Ping::serve(std::shared_ptr<Ping> self, std::shared_ptr<QuicStream> stream) {
  // Echo every 32-byte ping until the peer closes; a peer silent for longer than the ping
  // time-out loses the stream.
  const auto& cfg = self->ctx_->config();
  uint8_t buf[kPingSize];
  for (;;) {
    // Created anew on each pass, so the idle limit counts from the start of each wait. Its
    // callback resets the stream, which makes a pending read or write throw into the catch below.
    Deadline idle(self->ctx_->strand(), cfg.ping_timeout + cfg.ping_interval, [stream] { stream->reset(); });
    try {
      size_t got = 0;
      while (got < kPingSize) {
        size_t n = co_await stream->read_some(std::span<uint8_t>(buf + got, kPingSize - got));
        // A zero-length read is the peer's end of stream: a partial block is dropped and our side
        // is closed too.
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

asio::awaitable<void> Ping::loop(std::shared_ptr<Ping> self, std::shared_ptr<ConnState> st,
                                 std::shared_ptr<asio::steady_timer> timer) {
  auto& ctx = *self->ctx_;
  std::shared_ptr<QuicStream> stream;
  const std::string peer = st->conn->remote_peer().to_base58();
  while (!ctx.shut() && !st->conn->closed()) {
    timer->expires_after(ctx.config().ping_interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || ctx.shut() || st->conn->closed()) break;
    // The slot lets the deadline reach the stream without owning it. It is empty until open_stream
    // returns, so a time-out while opening wakes the pending openers instead.
    auto slot = std::make_shared<std::weak_ptr<QuicStream>>(stream);
    Deadline deadline(ctx.strand(), ctx.config().ping_timeout, [slot, st] {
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
      auto rtt =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      ctx.log(LogLevel::debug, "ping " + peer + ": " + std::to_string(rtt.count()) + " us");
    } catch (const std::exception& e) {
      ctx.log(LogLevel::debug, "ping " + peer + " failed: " + (deadline.expired() ? "timed out" : e.what()));
      // A failed or timed-out exchange abandons the stream, and the next round opens and
      // negotiates a fresh one.
      if (stream) stream->reset();
      stream.reset();
    }
  }
  if (stream) {
    stream->close_write();
  }
  auto it = self->timers_.find(st->conn->serial());
  // Erased only if the entry still holds this loop's timer, so an entry that a later start put
  // there for the same serial survives.
  if (it != self->timers_.end() && it->second == timer) self->timers_.erase(it);
}

}  // namespace libp2p::detail
