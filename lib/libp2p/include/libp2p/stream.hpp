// A byte stream as the protocols above the transport see it: one direction of reading (ends with
// the peer's half-close), one of writing (ended by close_write), and an abortive reset. QUIC streams
// implement it; tests use in-memory pipes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <stdexcept>

#include "libp2p/keys.hpp"

namespace libp2p {

// A stream or connection failure (reset by the peer, connection closed, time-out, ...).
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buf` (buf must not be empty); 0 at the end of the stream.
  // Throws StreamError when the stream was reset or its connection closed.
  virtual boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) = 0;
  // As read_some, appending at most `max` bytes (max > 0) to `out`; 0 at the end of the stream.
  // Streams that hold received bytes override it to copy them only once.
  virtual boost::asio::awaitable<size_t> read_append(Bytes& out, size_t max);
  // Queues all of `data` for sending (waits while the send buffer is full). Throws StreamError.
  virtual boost::asio::awaitable<void> write(std::span<const uint8_t> data) = 0;
  // As write, taking ownership of the bytes (no copy where the stream can keep them as they are).
  virtual boost::asio::awaitable<void> write_owned(Bytes data) { co_await write(data); }
  // Half-closes the sending side once everything queued is sent.
  virtual void close_write() = 0;
  // Aborts both directions.
  virtual void reset() = 0;
};

// Reads exactly buf.size() bytes; throws StreamError on an early end of stream.
boost::asio::awaitable<void> read_exact(ByteStream& s, std::span<uint8_t> buf);

// Reads until the end of the stream, at most `cap` bytes (what lies beyond the cap is not read).
// Sets `truncated` when the stream holds more than `cap` bytes; a body of exactly `cap` bytes
// waits for the end of the stream (or one byte beyond it) to tell, so its sender is not stopped.
boost::asio::awaitable<Bytes> read_to_end(ByteStream& s, size_t cap, bool* truncated = nullptr);

// Once a body has reached its cap: false at the end of the stream; true when a further byte
// follows (it is dropped) or the stream fails.
boost::asio::awaitable<bool> continues_past_cap(ByteStream& s);

}  // namespace libp2p
