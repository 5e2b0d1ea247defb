// A loopback UDP relay between one client and one server address, for tests that need a path
// with delay or loss, a path that goes dead, or packets from a stranger.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <memory>
#include <random>

namespace test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // Forwards between whoever sends to port() first (the client) and `server`, each way after
  // `one_way_delay`.
  UdpRelay(asio::any_io_executor ex, udp::endpoint server, std::chrono::milliseconds one_way_delay)
      : socket_(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        upstream_(ex, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        server_(server),
        delay_(one_way_delay),
        timer_(ex) {}

  void start() {
    asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), true), asio::detached);
    asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), false), asio::detached);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // From now on every packet is dropped, both ways.
  void cut() { cut_ = true; }
  // Datagrams larger than `bytes` are dropped, as on a path with a smaller MTU that does not
  // fragment.
  void limit_datagrams(size_t bytes) { max_datagram_ = bytes; }
  // Each datagram, either way, is dropped with probability `fraction`; the choices follow a
  // generator seeded with `seed`, so a run loses the same share of what it sends.
  void drop(double fraction, uint32_t seed) {
    drop_fraction_ = fraction;
    rng_.seed(seed);
  }
  // While on, every datagram toward the client is dropped.
  void block_to_client(bool on) { blocked_to_client_ = on; }
  // From now on datagrams toward the client are kept, until release_to_client() sends them all at
  // once: the client then reads them in one receive batch.
  void hold_to_client() { holding_ = true; }
  void release_to_client() {
    holding_ = false;
    boost::system::error_code ec;
    for (auto& d : held_) socket_.send_to(asio::buffer(d), client_, 0, ec);
    held_.clear();
  }
  // Datagrams dropped for drop() so far.
  size_t dropped() const { return dropped_; }
  // Sizes of the datagrams forwarded toward the server (or the client): size -> count.
  const std::map<size_t, size_t>& forwarded(bool to_server) const { return forwarded_[to_server ? 1 : 0]; }
  void stop() {
    boost::system::error_code ec;
    socket_.close(ec);
    upstream_.close(ec);
    timer_.cancel();
  }

 private:
  struct Packet {
    std::chrono::steady_clock::time_point due;
    bool to_server;
    std::vector<uint8_t> data;
  };

  static asio::awaitable<void> pump(std::shared_ptr<UdpRelay> self, bool from_client) {
    std::vector<uint8_t> buf(65536);
    auto& in = from_client ? self->socket_ : self->upstream_;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await in.async_receive_from(asio::buffer(buf), from,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !in.is_open()) co_return;
      if (ec || self->cut_ || n > self->max_datagram_) continue;
      if (!from_client && self->blocked_to_client_) continue;
      if (self->drop_fraction_ > 0 &&
          std::uniform_real_distribution<double>(0, 1)(self->rng_) < self->drop_fraction_) {
        ++self->dropped_;
        continue;
      }
      if (from_client) self->client_ = from;
      if (!from_client && self->holding_) {
        self->held_.emplace_back(buf.begin(), buf.begin() + n);
        continue;
      }
      self->queue_.push_back({std::chrono::steady_clock::now() + self->delay_, from_client,
                              std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      if (!self->sending_) {
        self->sending_ = true;
        asio::co_spawn(in.get_executor(), deliver(self), asio::detached);
      }
    }
  }

  static asio::awaitable<void> deliver(std::shared_ptr<UdpRelay> self) {
    while (!self->queue_.empty()) {
      auto& p = self->queue_.front();
      if (p.due > std::chrono::steady_clock::now()) {
        self->timer_.expires_at(p.due);
        boost::system::error_code ec;
        co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      boost::system::error_code ec;
      if (!self->cut_) {
        ++self->forwarded_[p.to_server ? 1 : 0][p.data.size()];
        if (p.to_server) {
          self->upstream_.send_to(asio::buffer(p.data), self->server_, 0, ec);
        } else {
          self->socket_.send_to(asio::buffer(p.data), self->client_, 0, ec);
        }
      }
      self->queue_.pop_front();
    }
    self->sending_ = false;
  }

  udp::socket socket_;    // faces the client
  udp::socket upstream_;  // faces the server
  udp::endpoint server_, client_;
  std::chrono::milliseconds delay_;
  asio::steady_timer timer_;
  std::deque<Packet> queue_;
  bool sending_ = false;
  bool cut_ = false;
  bool holding_ = false;
  bool blocked_to_client_ = false;
  std::vector<std::vector<uint8_t>> held_;
  size_t max_datagram_ = SIZE_MAX;
  double drop_fraction_ = 0;
  std::mt19937 rng_;
  size_t dropped_ = 0;
  std::map<size_t, size_t> forwarded_[2];
};

}  // namespace test
