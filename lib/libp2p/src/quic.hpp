// QUIC v1 transport (RFC 9000) on ngtcp2 with GnuTLS, carrying the libp2p TLS handshake
// (libp2p specs: quic/README.md, tls/tls.md). Internal to the library.
//
// Threading: every object here belongs to one strand. ngtcp2 callbacks run synchronously inside
// ngtcp2 calls made on that strand; they only update plain state and wake waiters (timer
// cancellation, which never runs a handler inline), and they post anything that could re-enter
// ngtcp2. Outgoing packets are produced by Connection::flush, which is never called from inside a
// callback.
//
// Ownership: an Endpoint owns its UDP socket and, through its connection-id table, its
// connections. A Connection owns its ngtcp2_conn, its GnuTLS session and its streams' state; a
// QuicStream keeps its Connection alive while some coroutine holds it. Connection::terminate breaks
// every cycle (streams, table entries) when a connection ends.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/peer_id.hpp"
#include "libp2p/stream.hpp"
#include "tls.hpp"

namespace libp2p::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

struct TransportSettings {
  std::chrono::nanoseconds handshake_timeout = 10s;
  // QUIC idle time-out; the swarm decides on its own when an idle connection is closed.
  std::chrono::nanoseconds idle_timeout = 60s;
  // PING frames keep the path (and the peer's QUIC idle timer) alive.
  std::chrono::nanoseconds keep_alive = 5s;
  uint64_t max_streams_bidi = 256;
  // Flow-control windows: a 10 MiB response fits the initial stream window, so it crosses a long
  // path in one flight; ngtcp2 grows the windows up to the maxima when the reader keeps up.
  uint64_t stream_window = 16 << 20;
  uint64_t max_stream_window = 32 << 20;
  uint64_t connection_window = 32 << 20;
  uint64_t max_connection_window = 128 << 20;
  // Bytes a writer may queue on one stream beyond what the peer acknowledged.
  size_t stream_send_buffer = 8 << 20;
  // Inbound connections still in their handshake.
  size_t max_pending_handshakes = 256;
  // Inbound connections of one listening endpoint, in their handshake or established; a client
  // beyond them is refused with CONNECTION_REFUSED before any connection state exists.
  size_t max_inbound_connections = 1024;
  // Path MTU probes; an endpoint turns them off when its socket cannot set the don't-fragment bit.
  bool path_mtu_discovery = true;
};

// Tests of flow control and loss recovery make every swarm created afterwards use `settings`
// (its handshake time-out still comes from the swarm's configuration); nullopt restores the
// defaults.
void set_test_transport_settings(std::optional<TransportSettings> settings);
std::optional<TransportSettings> test_transport_settings();

using LogFn = std::function<void(int level, const std::string&)>;  // 0 debug, 1 info, 2 warn

class Connection;
class Endpoint;

// Wakes every coroutine waiting on it. Waiters re-check their condition after each wake-up, and
// since all run on one strand, a condition checked true cannot change before the waiter acts.
// Strand only. A wake-up is a post to the strand: called on the strand (as it always is), the
// waiter runs right after the current handler on the same thread. (A cancelled timer, used
// before, completes through the shared scheduler queue and wakes a second thread for each
// wake-up, several per chunk exchange.) Waiters still parked when it goes are woken.
class Notifier {
 public:
  explicit Notifier(const Strand& s) : strand_(s) {}
  ~Notifier() { notify(); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  asio::awaitable<void> wait();
  void notify();

 private:
  Strand strand_;
  std::vector<asio::any_completion_handler<void()>> waiters_;
};

class QuicStream : public ByteStream, public std::enable_shared_from_this<QuicStream> {
 public:
  QuicStream(std::shared_ptr<Connection> conn, int64_t id);
  ~QuicStream() override;

  int64_t id() const { return id_; }
  Connection& connection() const { return *conn_; }

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<size_t> read_append(Bytes& out, size_t max) override;
  asio::awaitable<void> write(std::span<const uint8_t> data) override;
  asio::awaitable<void> write_owned(Bytes data) override;
  void close_write() override;
  void reset() override;
  // Tells the peer to stop sending (STOP_SENDING); later data is discarded.
  void stop_reading();
  // Waits until everything written, and the end of stream, has been acknowledged by the peer.
  asio::awaitable<void> wait_acknowledged();
  // Waits until fewer than `bytes` of what was written are unacknowledged; returns at once when
  // the stream has failed (the next write reports why).
  asio::awaitable<void> wait_unacked_below(size_t bytes);

 private:
  friend class Connection;
  struct Chunk {
    Bytes data;
    uint64_t end;  // stream offset just past this chunk
  };

  asio::awaitable<void> wait_readable();
  // Hands up to `max` received bytes to sink(ptr, len), in order, and returns their credit.
  template <class Sink>
  size_t take_received(size_t max, Sink&& sink);
  bool has_pending_send() const { return !unsent_.empty() || (fin_queued_ && !fin_sent_); }
  size_t gather(ngtcp2_vec* vecs, size_t max, bool& all);
  void consume(size_t n);
  void fail(const std::string& reason);
  // Drops unread received bytes, returning their connection-level credit; the count dropped.
  size_t discard_received();

  std::shared_ptr<Connection> conn_;
  int64_t id_;
  Notifier changed_;

  // Receiving side.
  std::deque<Bytes> recv_;
  // A reader parked in read_append: bytes that arrive while nothing is queued go straight into
  // its buffer, up to `direct_room_`, instead of through recv_ (one copy fewer).
  Bytes* direct_out_ = nullptr;
  size_t direct_room_ = 0;
  size_t direct_taken_ = 0;
  size_t recv_pos_ = 0;  // bytes of recv_.front() already read
  bool fin_received_ = false;
  bool read_stopped_ = false;
  std::optional<std::string> read_error_;

  // Sending side.
  std::deque<Chunk> unsent_;
  size_t unsent_pos_ = 0;
  std::deque<Chunk> inflight_;  // handed to ngtcp2, kept until acknowledged
  uint64_t write_offset_ = 0;
  uint64_t acked_offset_ = 0;
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool queued_for_send_ = false;
  bool blocked_ = false;  // by the peer's stream flow control
  std::optional<std::string> write_error_;
  bool closed_ = false;  // ngtcp2 is done with the stream
};

// What a connection reports upward, never from inside ngtcp2. on_established and
// on_inbound_stream are posted; on_closed is called from inside the call that ended the connection
// (see Connection::terminate), so it must not close connections or wait.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void on_established(const std::shared_ptr<Connection>& c) = 0;
  // Once for every connection, established or not; `reason` says why it ended. It comes before
  // any waiter of the connection's streams runs again, also one woken by an earlier packet of the
  // same receive batch, so the swarm reports ConnectionClosed before the exchanges that failed
  // with the connection.
  virtual void on_closed(const std::shared_ptr<Connection>& c, const std::string& reason) = 0;
  virtual void on_inbound_stream(const std::shared_ptr<Connection>& c, std::shared_ptr<QuicStream> s) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  uint64_t serial() const { return serial_; }
  bool inbound() const { return inbound_; }
  bool established() const { return established_; }
  bool closed() const { return terminated_; }
  // Valid once established.
  const PeerId& remote_peer() const { return *remote_peer_; }
  const std::optional<PeerId>& expected_peer() const { return expected_peer_; }
  udp::endpoint remote_endpoint() const { return remote_ep_; }
  size_t stream_count() const { return streams_.size(); }

  // Opens a bidirectional stream, waiting for the peer's stream credit. Throws StreamError, also
  // when `*cancelled` is found true after wake_openers().
  asio::awaitable<std::shared_ptr<QuicStream>> open_stream(std::shared_ptr<bool> cancelled = nullptr);
  void wake_openers() { credit_.notify(); }
  // Closes the connection (CONNECTION_CLOSE with application error 0).
  void close(const std::string& reason);

 private:
  friend class Endpoint;
  friend class QuicStream;
  struct Private {};

 public:
  Connection(Private, std::shared_ptr<Endpoint> ep, bool inbound, udp::endpoint remote,
             std::optional<PeerId> expected);

 private:
  static std::shared_ptr<Connection> make_client(std::shared_ptr<Endpoint> ep, const udp::endpoint& remote,
                                                 std::optional<PeerId> expected);
  static std::shared_ptr<Connection> make_server(std::shared_ptr<Endpoint> ep, const udp::endpoint& remote,
                                                 const ngtcp2_pkt_hd& hd);
  void setup_tls();
  void init_path();

  void on_datagram(const uint8_t* data, size_t len);
  // Writes what ngtcp2 has to send (stream data in round robin, acknowledgements, control frames)
  // into packets and hands them to the socket in batches.
  void flush();
  struct FlushPass;
  // The stream whose data goes into the next packet (nullptr: none may send now).
  QuicStream* next_sendable_stream(const FlushPass& pass);
  // Writes one packet into the batch buffer, with data of `s` if given; ngtcp2's result.
  ngtcp2_ssize write_packet(FlushPass& pass, QuicStream* s);
  // Deals with a negative result of write_packet; false when it closed the connection.
  bool handle_write_error(FlushPass& pass, QuicStream* s, ngtcp2_ssize n);
  // Adds a written packet of `len` bytes to the batch and sends the batch when it is complete;
  // false when this flush should stop (socket full, or its turn is over).
  bool add_to_batch(FlushPass& pass, size_t len);
  // The front stream of the send queue goes to its back, or leaves when it has nothing to send.
  void pass_turn();
  void drop_front_sendable();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void close_with_liberr(int rv, const std::string& reason);
  // Writes our CONNECTION_CLOSE, keeps it for the closing period and sends it.
  void send_close(const ngtcp2_ccerr& ccerr);
  // (Re)sends the kept CONNECTION_CLOSE after whatever was pending; a full socket leaves it
  // marked unsent, and it goes when the socket is writable again.
  void send_close_packet();
  void terminate(const std::string& reason);
  // The closing period (RFC 9000 section 10.2.1) is over: our connection ids and the close packet
  // go.
  void end_closing();
  void release_cids();
  bool send_batch();
  void on_writable();
  void mark_sendable(QuicStream* s);
  QuicStream* stream(int64_t id);

  // ngtcp2 callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_cb(gnutls_session_t session);
  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_handshake_confirmed(ngtcp2_conn*, void* ud);
  void mark_established();
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                                 const uint8_t* data, size_t len, void* ud, void* sud);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* ud,
                             void* sud);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void* sud);
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud);
  static int on_extend_max_streams(ngtcp2_conn*, uint64_t max, void* ud);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t max, void* ud, void* sud);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static ngtcp2_callbacks callbacks(bool server);

  std::shared_ptr<Endpoint> ep_;
  uint64_t serial_;
  bool inbound_;
  udp::endpoint remote_ep_;
  std::optional<PeerId> expected_peer_;
  std::optional<PeerId> remote_peer_;
  std::string tls_failure_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_salen_ = 0, remote_salen_ = 0;
  ngtcp2_path path_{};

  std::unordered_map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> sendable_;
  Notifier credit_;                // stream credit for open_stream, or the end of the connection
  std::vector<std::string> cids_;  // our connection ids registered in the endpoint's table

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  bool flush_scheduled_ = false;
  bool in_ngtcp2_ = false;
  bool established_ = false;
  bool terminated_ = false;
  bool write_blocked_ = false;  // the socket's send buffer was full

  // Closing state (RFC 9000 section 10.2.1): the CONNECTION_CLOSE we sent is kept for three
  // probe time-outs, with our connection ids still routed here, and sent again when the socket
  // refused it (EAGAIN) and for packets that keep arriving (at the 1st, 2nd, 4th, ... of them).
  std::vector<uint8_t> close_packet_;
  bool close_unsent_ = false;
  size_t closing_received_ = 0;

  // Packets produced but not yet handed to the kernel (GSO batch). It grows to what the flushes
  // use: a handshake needs a few packets, a bulk sender kMaxBatchSegments; a dial that is never
  // answered keeps only its first flight's room.
  std::vector<uint8_t> batch_;
  size_t batch_len_ = 0;
  size_t batch_segment_ = 0;
  size_t batch_count_ = 0;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(Strand strand, udp::socket socket, std::shared_ptr<TlsCredentials> creds,
           TransportSettings settings, ConnectionObserver* observer, bool accept_inbound, LogFn log_sink);
  ~Endpoint();

  void start();
  // Starts a dial; the observer hears of its outcome. Throws StreamError when it cannot start.
  std::shared_ptr<Connection> connect(const udp::endpoint& remote, std::optional<PeerId> expected);
  // Closes every connection and the socket; the observer is not called afterwards. A close packet
  // that met a full socket keeps the socket open until it has gone (or a second has passed).
  void close();
  udp::endpoint local_endpoint() const { return local_; }
  const Strand& strand() const { return strand_; }
  bool closed() const { return closed_; }

 private:
  friend class Connection;
  friend class QuicStream;
  asio::awaitable<void> receive_loop();
  void handle_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);
  // Answers a client's Initial packet with CONNECTION_CLOSE (CONNECTION_REFUSED), statelessly.
  void refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  // Sends `count` datagrams of `segment` bytes (the last may be shorter) in one call when the
  // kernel offers segmentation offload. Returns the bytes sent (fewer when the send buffer is full).
  size_t send(const udp::endpoint& to, const uint8_t* data, size_t len, size_t segment, size_t count);
  void wait_writable(std::shared_ptr<Connection> c);
  // Closes the socket once no close packet waits for it any more (see close()).
  void close_socket_when_done();
  // Buffers for received stream data, kept for reuse: a multi-MiB response arrives in a few hundred
  // of them, and fresh ones for every exchange cost first touches of fresh pages.
  Bytes take_piece(size_t capacity);
  void give_piece(Bytes&& piece);
  void log(int level, const std::string& m) const {
    if (log_) log_(level, m);
  }

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  std::shared_ptr<TlsCredentials> creds_;
  TransportSettings settings_;
  ConnectionObserver* observer_;
  bool accept_inbound_;
  LogFn log_;
  bool closed_ = false;
  bool gso_ = true;
  bool gro_ = false;
  bool waiting_writable_ = false;
  std::vector<std::weak_ptr<Connection>> writable_waiters_;
  // After close(): the connections whose close packet met a full socket, kept until it has gone,
  // and the timer that bounds how long the socket stays open for them.
  std::vector<std::shared_ptr<Connection>> lingering_;
  std::unique_ptr<asio::steady_timer> linger_;
  size_t pending_handshakes_ = 0;
  size_t inbound_connections_ = 0;  // not yet terminated
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid_;
  std::vector<std::shared_ptr<Connection>> touched_;  // connections fed in the current receive batch
  std::vector<Bytes> free_pieces_;
  size_t free_piece_bytes_ = 0;
};

ngtcp2_tstamp quic_now();

// Connection objects alive in this process, of every endpoint: what tests read to see that ended
// connections are freed, not kept by a handler or table that outlived them.
size_t live_connection_count();

}  // namespace libp2p::detail
