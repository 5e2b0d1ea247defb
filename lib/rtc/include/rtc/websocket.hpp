// A WebSocket client (RFC 6455) for ws:// and wss:// URLs, on Boost.Beast with coroutines.
//
// connect() performs the TCP connect, the TLS handshake for wss:// and the opening handshake, and
// hands back the connection as two halves: a Writer and a Reader. Both may be used at the same
// time from different coroutines and threads.
//
// What it guarantees:
// - wss://: TLS 1.2 or newer, the server certificate verified against the system trust store (so
//   SSL_CERT_FILE / SSL_CERT_DIR can add a CA) and checked against the URL's host name or IP
//   address; SNI is sent for host names. Verification cannot be switched off.
// - A refused opening handshake (the server answered with an HTTP status other than 101, RFC 6455
//   section 4.1) is reported as HandshakeRefused with the status and the body, apart from every
//   other failure (bad URL, name resolution, TCP, TLS, time-out, a malformed handshake reply).
// - Messages of up to kMaxMessageSize bytes in either direction, each sent as one frame. A larger
//   incoming message ends the connection with a ReadError (memory stays bounded); a larger
//   outgoing one is refused before anything is sent.
// - Reading never blocks the connection: a background task on the connection's strand reads
//   frames into a bounded queue (the task stops reading while the queue is full, which in turn
//   holds back the peer through TCP flow control). Pings are answered by the library as they
//   arrive and are also reported, like pongs.
// - Nothing waits for ever on the peer:
//   - every send has a deadline (ConnectOptions::send_timeout) on its progress: a peer that stops
//     reading fills its TCP window, and once no byte of the frame has moved (into the socket, or
//     out of it to the peer) for the deadline the send fails with "send timed out after 20 s"; a
//     large frame on a slow uplink goes out whole, however long it takes;
//   - keep-alive: when no frame has arrived for half of ConnectOptions::idle_timeout the client
//     pings (every conforming server answers); when no complete frame (a message, or a control
//     frame: pongs included) arrived for the whole idle_timeout, and our ping has been with the
//     peer for half of it (it may wait behind a large frame of ours first), the reader reports a
//     ReadError "no frame received for 30 s", and a message not complete within idle_timeout of its first
//     piece gives "incoming message not complete after 30 s". Bytes of a frame whose rest does not
//     come count for nothing (a server that trickles a frame is as dead as a silent one), nor do
//     our own sends. While the queue is full (the Reader does not take frames) the clock stands
//     still.
//   Either way the connection is finished: every later send fails at once and the reader reports
//   the ReadError and then EndOfStream.
// - Writer::abort() ends the connection at once, whatever is pending (see there).
// - connect() honours Asio cancellation (e.g. raced against a stop watch with awaitable operators'
//   ||): it stops at once in any step (resolution, TCP connect, TLS, opening handshake) and
//   releases the socket.
//
// Lifetime: dropping both halves closes the TCP connection (no close frame is sent; call
// Writer::close() first for a closing handshake) and ends the background tasks shortly afterwards
// on their executor. Drop the halves before their I/O context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rtc::ws {

using boost::asio::awaitable;

// Largest message accepted or sent, in bytes (the payload of one text or binary message).
inline constexpr size_t kMaxMessageSize = 16u << 20;

// Default bound on connect(): name resolution, TCP connect, TLS and opening handshake together.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
// Default bound on each send's progress: it fails once none of its bytes moved for this long.
inline constexpr std::chrono::milliseconds kSendTimeout{20'000};
// Default silence after which the connection counts as dead (a ping goes out at half of it).
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};

// ----- frames ------------------------------------------------------------------------------------

struct Text {
  std::string text;  // valid UTF-8 (the library fails the connection otherwise, RFC 6455 section 8.1)
  bool operator==(const Text&) const = default;
};
struct Binary {
  std::vector<uint8_t> data;
  bool operator==(const Binary&) const = default;
};
// A ping from the peer; the library has already answered (or is answering) it with a pong.
struct Ping {
  std::string payload;  // at most 125 bytes
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::string payload;
  bool operator==(const Pong&) const = default;
};
// The peer's close frame (or its reply to ours). The connection is over: the next frame is
// EndOfStream.
struct Close {
  uint16_t code = 1005;  // 1005 when the frame carried no status code (RFC 6455 section 7.1.5)
  std::string reason;
  bool operator==(const Close&) const = default;
};
// The connection failed while reading (reset, closed without a closing handshake, protocol
// violation, message too big). The next frame is EndOfStream.
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};
// Nothing more will arrive: after a Close or a ReadError, and for every read after that.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

using Frame = std::variant<Text, Binary, Ping, Pong, Close, ReadError, EndOfStream>;

// A failure with a readable text (no request data in it).
struct Failure {
  std::string message;
};

// The server answered the opening handshake with an HTTP status other than 101.
struct HandshakeRefused {
  unsigned status = 0;
  std::string body;  // the response body as received (raw bytes); empty when there was none

  // The body as UTF-8, each invalid sequence replaced by U+FFFD (see utf8_lossy).
  std::string body_text() const;
};

// "403 Forbidden": the code, a space and the standard reason phrase, or "<unknown status code>".
std::string status_text(unsigned code);

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes U+FFFD (the Unicode
// Standard's "substitution of maximal subparts", chapter 3.9).
std::string utf8_lossy(std::string_view bytes);

namespace detail {
class Core;
class Owner;
}  // namespace detail

// ----- the two halves ----------------------------------------------------------------------------

// Sends frames. Every send completes once the frame was handed to the socket; concurrent sends
// from several coroutines are queued and go out one whole frame after another, in call order.
// Each returns nullopt on success or the failure (after which the connection is broken and every
// later send fails too). Sends are not cancellable: a cancelled caller still waits for its frame,
// so no half-written frame can break the stream; what bounds the wait is the send deadline
// (ConnectOptions::send_timeout, on the frame's progress) and abort().
// The bytes must stay valid until the send completes.
class Writer {
 public:
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  awaitable<std::optional<Failure>> send_text(std::string_view text);
  awaitable<std::optional<Failure>> send_binary(std::span<const uint8_t> data);
  // Control frames carry at most 125 bytes of payload (RFC 6455 section 5.5).
  awaitable<std::optional<Failure>> send_ping(std::string_view payload = {});
  awaitable<std::optional<Failure>> send_pong(std::string_view payload = {});
  // The closing handshake (RFC 6455 section 7.1.2): sends a close frame and waits (10 s at most)
  // for the peer's reply, which the reader reports as Close (code 1005 when none came). Every
  // later send fails.
  awaitable<std::optional<Failure>> close(uint16_t code = 1000, std::string_view reason = {});

  // Ends the connection at once, from our side, whatever is pending: closes the socket (no close
  // frame), a pending send completes with the Failure "connection aborted" (and every later send
  // fails at once with it), and the reader's queue is dropped: try_next_frame() returns
  // EndOfStream as soon as abort() returns, and a pending wait_ready() or next_frame() completes
  // with it. Synchronous and idempotent; call it on the connection's executor (the one the
  // connecting coroutine ran on). Safe while a send or a read is pending, after the Reader was
  // destroyed, after the connection ended by itself, and on a moved-from Writer (nothing then).
  void abort();

  explicit Writer(std::shared_ptr<detail::Owner> owner);

 private:
  std::shared_ptr<detail::Owner> owner_;
};

// Receives frames, in arrival order. One coroutine at a time should read.
//
// wait_ready() and try_next_frame() form a pair that is safe to race against other awaitables
// (a timer, a channel, a stop check): cancelling wait_ready() never loses a frame, because only
// try_next_frame() takes one. Race it (awaitable operators' ||) from a coroutine on a
// single-threaded I/O context or on a strand: the operators cancel the losing branch from the
// thread where the winner completed, and Asio's cancellation slots are not thread-safe, so on a
// bare multi-threaded executor the cancellation and the frame's arrival could meet on two threads.
// next_frame() combines the pair; next_frame(timeout) gives up after the timeout and leaves the
// frame that did not arrive in time to the next call; it races nothing (its timer rings the same
// doorbell as an arriving frame), so it is safe on any executor. Do not race next_frame() itself:
// when it loses a race after taking a frame, that frame is dropped.
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Completes when try_next_frame() has something to return (a frame or the end), or early when
  // the wait is cancelled.
  awaitable<void> wait_ready();
  // The oldest frame not yet taken; EndOfStream once the connection is over; nullopt when nothing
  // is queued yet.
  std::optional<Frame> try_next_frame();
  // The next frame. Throws boost::system::system_error (operation_aborted) when cancelled.
  awaitable<Frame> next_frame();
  // The next frame, or nullopt when none arrived within `timeout`.
  awaitable<std::optional<Frame>> next_frame(std::chrono::steady_clock::duration timeout);

  explicit Reader(std::shared_ptr<detail::Owner> owner);

 private:
  std::shared_ptr<detail::Owner> owner_;
};

// ----- connecting --------------------------------------------------------------------------------

struct ConnectOptions {
  std::chrono::milliseconds timeout = kConnectTimeout;  // for the whole of connect()
  // Deadline of each send (see Writer); zero or less: no deadline.
  std::chrono::milliseconds send_timeout = kSendTimeout;
  // Keep-alive: ping after half of it without incoming bytes, ReadError after all of it (see the
  // overview); zero or less: no pings and no idle limit.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

struct Connection {
  Writer writer;
  Reader reader;
};

// The open connection, the refusal, or any other failure, e.g. "invalid URL: ...", "cannot
// connect to 127.0.0.1:9: Connection refused (os error 111)", "TLS handshake with
// 127.0.0.1:443 failed: certificate verify failed (SSL routines) (IP address mismatch)",
// "WebSocket handshake with example.org:80 failed: timed out".
using ConnectResult = std::variant<Connection, HandshakeRefused, Failure>;

// Connects to a ws:// or wss:// URL: the host and port (80 / 443 by default) from the authority,
// path and query as the request target ("/" for an empty path); a fragment is ignored. The
// connection's I/O runs on a strand of the calling coroutine's executor. (An ordinary function
// returning the coroutine, so a braced ConnectOptions argument never becomes a coroutine parameter.)
awaitable<ConnectResult> connect(std::string url, ConnectOptions options);
awaitable<ConnectResult> connect(std::string url);

}  // namespace rtc::ws
