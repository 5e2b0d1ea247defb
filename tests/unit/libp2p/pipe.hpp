// An in-memory duplex ByteStream pair for protocol tests on one io_context thread.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>

#include "libp2p/stream.hpp"

namespace test {

namespace asio = boost::asio;

// One direction of the pipe: the bytes one end has written and the other has not yet read, plus
// its end-of-stream and reset flags.
struct PipeDirection {
  // The timer never expires on its own; waiters wake only when notify cancels it.
  explicit PipeDirection(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<uint8_t> data;
  bool fin = false;
  bool reset = false;
  asio::steady_timer wake;
  void notify() { wake.cancel(); }
};

class PipeEnd : public libp2p::ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeDirection> in, std::shared_ptr<PipeDirection> out) : in_(in), out_(out) {}
  std::vector<size_t> write_sizes;  // sizes of the writes this end made, in order

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    while (in_->data.empty() && !in_->fin && !in_->reset) {
      boost::system::error_code ec;
      // The timer is re-armed before every wait. The cancel ends the previous wait with an error,
      // which is caught in ec, and the loop then rechecks the state.
      in_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await in_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A reset takes priority over any data still queued.
    if (in_->reset) throw libp2p::StreamError("stream reset");
    // At end of stream with nothing left, n is 0, which callers read as the end.
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + n);
    co_return n;
  }
  asio::awaitable<void> write(std::span<const uint8_t> d) override {
    // A write is refused once this end has closed its write side or either end has reset.
    if (out_->fin || out_->reset) throw libp2p::StreamError("write after close");
    write_sizes.push_back(d.size());
    out_->data.insert(out_->data.end(), d.begin(), d.end());
    out_->notify();
    co_return;
  }
  void close_write() override {
    out_->fin = true;
    out_->notify();
  }
  void reset() override {
    // Marks both directions, so the peer's reads and writes fail just as this end's do.
    out_->reset = in_->reset = true;
    out_->notify();
    in_->notify();
  }

 private:
  std::shared_ptr<PipeDirection> in_, out_;
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(asio::any_io_executor ex) {
  auto ab = std::make_shared<PipeDirection>(ex), ba = std::make_shared<PipeDirection>(ex);
  // The first end writes into ab, which the second end reads, and ba carries the reverse
  // direction.
  return {std::make_unique<PipeEnd>(ba, ab), std::make_unique<PipeEnd>(ab, ba)};
}

}  // namespace test
