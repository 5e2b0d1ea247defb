#include "quic.hpp"

#include "platform.hpp"

#include "libp2p/buffer_pool.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

namespace libp2p::detail {

namespace {

constexpr size_t kCidLen = 16;
// Largest UDP payload we send on a path that leaves the host: what a 1500-byte Ethernet MTU
// carries over IPv6 (and IPv4).
constexpr size_t kMaxUdpPayload = 1452;
// Largest UDP payload we send to a loopback address. The loopback interface carries 64 KiB
// datagrams; packets of this size cut the per-packet work (packet protection, acknowledgements,
// loss-recovery records, system calls) by an order of magnitude against Ethernet-sized ones, and
// four of them still fit one segmentation-offload send.
constexpr size_t kMaxLoopbackPayload = 16000;
// Largest packet we build.
constexpr size_t kMaxPacket = kMaxLoopbackPayload;
// One segmentation-offload send: at most this many bytes (an IPv4 datagram's payload is at most
// 65507 bytes, and the kernel applies that limit to the whole batch) in at most this many packets.
constexpr size_t kMaxBatchBytes = 65000;
constexpr size_t kMaxBatchSegments = 64;
// Packets that close a connection are small.
constexpr size_t kMaxClosePacket = 1500;
// Path MTU probes, tried in this order once the handshake is confirmed. A loopback path takes the
// loopback size at once; others skip it (it is above their maximum) and probe the plain Ethernet
// size first, so the common path needs one probe; then PPPoE, a typical tunnel, a tunnel over
// IPv6 and the IPv6 minimum MTU. A probe that the path drops only costs its own datagram.
constexpr uint16_t kPmtudProbes[] = {kMaxLoopbackPayload, 1452, 1444, 1406, 1342, 1232};
static_assert(kMaxUdpPayload <= kMaxPacket && kMaxPacket <= kMaxBatchBytes);

constexpr uint64_t kNoError = 0;
// Received stream data is gathered into pieces of this size (one allocation per packet would cost
// more than the copy).
constexpr size_t kRecvPiece = 64 * 1024;
constexpr size_t kSmallRecv = 4 * 1024;
// Pieces kept for reuse per endpoint: what one stream's initial window holds.
constexpr size_t kMaxFreePieceBytes = 16u << 20;

std::atomic<uint64_t> next_serial{1};
std::atomic<size_t> live_connections{0};

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) throw StreamError("random source failed");
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

std::string ngtcp2_text(int rv) {
  return ngtcp2_strerror(rv);
}

}  // namespace

namespace {
std::mutex test_settings_mu;
std::optional<TransportSettings> test_settings;
}  // namespace

void set_test_transport_settings(std::optional<TransportSettings> settings) {
  std::lock_guard lock(test_settings_mu);
  test_settings = std::move(settings);
}

std::optional<TransportSettings> test_transport_settings() {
  std::lock_guard lock(test_settings_mu);
  return test_settings;
}

size_t live_connection_count() {
  return live_connections.load(std::memory_order_relaxed);
}

ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

asio::awaitable<void> Notifier::wait() {
  auto park = [this](auto handler) { waiters_.emplace_back(std::move(handler)); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
}

void Notifier::notify() {
  if (waiters_.empty()) return;
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (auto& h : woken) asio::post(strand_, std::move(h));
}

// ---------------------------------------------------------------------------------------------
// QuicStream

QuicStream::QuicStream(std::shared_ptr<Connection> conn, int64_t id)
    : conn_(std::move(conn)), id_(id), changed_(conn_->ep_->strand()) {}

QuicStream::~QuicStream() {
  discard_received();
}

size_t QuicStream::discard_received() {
  size_t buffered = 0;
  for (auto& b : recv_) buffered += b.size();
  buffered -= recv_pos_;
  if (conn_)
    for (auto& b : recv_) conn_->ep_->give_piece(std::move(b));
  recv_.clear();
  recv_pos_ = 0;
  // Bytes taken from ngtcp2 but never read still count against the connection's window.
  if (buffered > 0 && conn_ && !conn_->terminated_) ngtcp2_conn_extend_max_offset(conn_->conn_, buffered);
  return buffered;
}

asio::awaitable<void> QuicStream::wait_readable() {
  for (;;) {
    if (!recv_.empty()) co_return;
    if (read_error_) throw StreamError(*read_error_);
    if (fin_received_) co_return;
    if (closed_) throw StreamError("stream closed");
    co_await changed_.wait();
  }
}

template <class Sink>
size_t QuicStream::take_received(size_t max, Sink&& sink) {
  size_t total = 0;
  while (total < max && !recv_.empty()) {
    auto& front = recv_.front();
    size_t n = std::min(max - total, front.size() - recv_pos_);
    sink(front.data() + recv_pos_, n);
    total += n;
    recv_pos_ += n;
    if (recv_pos_ == front.size()) {
      conn_->ep_->give_piece(std::move(front));
      recv_.pop_front();
      recv_pos_ = 0;
    }
  }
  // Hand the consumed bytes back to the peer as flow-control credit. The connection-level credit
  // is returned even when ngtcp2 has already closed the stream (it does so once the last byte
  // arrived, before we read it), or every exchange would shrink the connection's window.
  if (total > 0 && !conn_->terminated_) {
    if (!closed_) ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, total);
    ngtcp2_conn_extend_max_offset(conn_->conn_, total);
    conn_->schedule_flush();
  }
  return total;
}

asio::awaitable<size_t> QuicStream::read_some(std::span<uint8_t> buf) {
  co_await wait_readable();
  uint8_t* dst = buf.data();
  co_return take_received(buf.size(), [&](const uint8_t* p, size_t n) {
    std::memcpy(dst, p, n);
    dst += n;
  });
}

asio::awaitable<size_t> QuicStream::read_append(Bytes& out, size_t max) {
  size_t direct = 0;
  if (recv_.empty() && !fin_received_ && !read_error_ && !closed_) {
    // Nothing queued: park `out` so that arriving bytes land in it straight from the packet.
    struct Parked {
      QuicStream& s;
      ~Parked() { s.direct_out_ = nullptr; }
    } parked{*this};
    direct_out_ = &out;
    direct_room_ = max;
    direct_taken_ = 0;
    while (direct_taken_ == 0 && recv_.empty() && !fin_received_ && !read_error_ && !closed_)
      co_await changed_.wait();
    direct = direct_taken_;
    direct_taken_ = 0;
    // Bytes taken directly already returned their credit; a failure after them shows on the
    // next read.
    if (direct > 0 && (recv_.empty() || direct == max)) co_return direct;
  }
  if (direct == 0) co_await wait_readable();
  co_return direct +
      take_received(max - direct, [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
}

asio::awaitable<void> QuicStream::write(std::span<const uint8_t> data) {
  Bytes copy(data.begin(), data.end());
  co_await write_owned(std::move(copy));
}

asio::awaitable<void> QuicStream::write_owned(Bytes data) {
  if (data.empty()) co_return;
  for (;;) {
    if (write_error_) throw StreamError(*write_error_);
    if (fin_queued_) throw StreamError("write after close");
    if (closed_ || conn_->terminated_) throw StreamError("stream closed");
    if (write_offset_ - acked_offset_ < conn_->ep_->settings_.stream_send_buffer) break;
    co_await changed_.wait();
  }
  write_offset_ += data.size();
  unsent_.push_back(Chunk{std::move(data), write_offset_});
  conn_->mark_sendable(this);
}

void QuicStream::close_write() {
  if (fin_queued_ || write_error_ || closed_) return;
  fin_queued_ = true;
  conn_->mark_sendable(this);
}

void QuicStream::reset() {
  if (closed_ || conn_->terminated_) return;
  if (!write_error_) write_error_ = "stream reset";
  if (!read_error_ && !fin_received_) read_error_ = "stream reset";
  discard_received();
  unsent_.clear();
  unsent_pos_ = 0;
  ngtcp2_conn_shutdown_stream(conn_->conn_, 0, id_, kNoError);
  changed_.notify();
  conn_->schedule_flush();
}

void QuicStream::stop_reading() {
  if (read_stopped_ || conn_->terminated_) return;
  read_stopped_ = true;
  discard_received();
  if (!closed_ && !fin_received_) ngtcp2_conn_shutdown_stream_read(conn_->conn_, 0, id_, kNoError);
  conn_->schedule_flush();
}

asio::awaitable<void> QuicStream::wait_acknowledged() {
  for (;;) {
    if (write_error_) throw StreamError(*write_error_);
    if (fin_sent_ && acked_offset_ >= write_offset_) co_return;
    if (closed_) co_return;  // ngtcp2 closes a stream only when both sides are done
    if (conn_->terminated_) throw StreamError("connection closed");
    co_await changed_.wait();
  }
}

asio::awaitable<void> QuicStream::wait_unacked_below(size_t bytes) {
  while (write_offset_ - acked_offset_ >= bytes && !write_error_ && !closed_ && !conn_->terminated_)
    co_await changed_.wait();
}

size_t QuicStream::gather(ngtcp2_vec* vecs, size_t max, bool& all) {
  size_t n = 0;
  size_t pos = unsent_pos_;
  for (auto& c : unsent_) {
    if (n == max) {
      all = false;
      return n;
    }
    vecs[n].base = c.data.data() + pos;
    vecs[n].len = c.data.size() - pos;
    ++n;
    pos = 0;
  }
  all = true;
  return n;
}

void QuicStream::consume(size_t n) {
  while (n > 0 && !unsent_.empty()) {
    auto& front = unsent_.front();
    size_t rem = front.data.size() - unsent_pos_;
    if (n >= rem) {
      n -= rem;
      inflight_.push_back(std::move(front));
      unsent_.pop_front();
      unsent_pos_ = 0;
    } else {
      unsent_pos_ += n;
      n = 0;
    }
  }
}

void QuicStream::fail(const std::string& reason) {
  if (!read_error_ && !fin_received_) read_error_ = reason;
  if (!write_error_ && !(fin_sent_ && acked_offset_ >= write_offset_)) write_error_ = reason;
  closed_ = true;
  changed_.notify();
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(Private, std::shared_ptr<Endpoint> ep, bool inbound, udp::endpoint remote,
                       std::optional<PeerId> expected)
    : ep_(std::move(ep)),
      serial_(next_serial++),
      inbound_(inbound),
      remote_ep_(remote),
      expected_peer_(std::move(expected)),
      credit_(ep_->strand()),
      timer_(ep_->strand()) {
  live_connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  live_connections.fetch_sub(1, std::memory_order_relaxed);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void Connection::init_path() {
  auto local = ep_->local_endpoint();
  std::memcpy(&local_sa_, local.data(), local.size());
  local_salen_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_sa_, remote_ep_.data(), remote_ep_.size());
  remote_salen_ = static_cast<socklen_t>(remote_ep_.size());
  path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_salen_};
  path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_salen_};
  path_.user_data = nullptr;
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

int Connection::verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Connection*>(ref->user_data);
  try {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    PeerId peer = verify_peer_certificates(std::span<const gnutls_datum_t>(certs, certs ? n : 0));
    if (c->expected_peer_ && peer != *c->expected_peer_)
      throw DecodeError("peer id mismatch: expected " + c->expected_peer_->to_base58() + ", got " +
                        peer.to_base58());
    c->remote_peer_ = std::move(peer);
    return 0;
  } catch (const std::exception& e) {
    c->tls_failure_ = e.what();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

void Connection::setup_tls() {
  auto fail = [](int rv, const char* what) {
    if (rv < 0) throw StreamError(std::string("TLS set-up failed: ") + what + ": " + gnutls_strerror(rv));
  };
  fail(gnutls_init(&tls_, (inbound_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                              GNUTLS_NO_END_OF_EARLY_DATA),
       "session");
  fail(gnutls_priority_set(tls_, ep_->creds_->priority()), "priorities");
  if (inbound_) {
    fail(ngtcp2_crypto_gnutls_configure_server_session(tls_), "quic server");
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  } else {
    fail(ngtcp2_crypto_gnutls_configure_client_session(tls_), "quic client");
  }
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  fail(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->creds_->get()), "credentials");
  gnutls_session_set_verify_function(tls_, &Connection::verify_cb);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
  fail(gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY), "alpn");
}

ngtcp2_callbacks Connection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = &Connection::on_new_cid;
  cb.remove_connection_id = &Connection::on_remove_cid;
  cb.handshake_completed = &Connection::on_handshake_completed;
  cb.handshake_confirmed = &Connection::on_handshake_confirmed;
  cb.recv_stream_data = &Connection::on_recv_stream_data;
  cb.stream_open = &Connection::on_stream_open;
  cb.stream_close = &Connection::on_stream_close;
  cb.stream_reset = &Connection::on_stream_reset;
  cb.stream_stop_sending = &Connection::on_stream_stop_sending;
  cb.acked_stream_data_offset = &Connection::on_acked;
  cb.extend_max_local_streams_bidi = &Connection::on_extend_max_streams;
  cb.extend_max_stream_data = &Connection::on_extend_max_stream_data;
  return cb;
}

namespace {

void fill_settings(ngtcp2_settings& st, const TransportSettings& s, const udp::endpoint& remote) {
  ngtcp2_settings_default(&st);
  st.initial_ts = quic_now();
  st.handshake_timeout = static_cast<ngtcp2_duration>(s.handshake_timeout.count());
  st.max_window = s.max_connection_window;
  st.max_stream_window = s.max_stream_window;
  // CUBIC: the chunk protocol is a sequence of one-request exchanges with idle gaps between them,
  // and BBR's pacing after each application-limited gap held a seed to a fraction of the path
  // (bench/download: about 2.5 times slower per chunk); bulk transfers stay near their BBR figures.
  st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Packets start at 1200 bytes and grow as path MTU probes are acknowledged.
  st.max_tx_udp_payload_size = remote.address().is_loopback() ? kMaxLoopbackPayload : kMaxUdpPayload;
  st.pmtud_probes = kPmtudProbes;
  st.pmtud_probeslen = std::size(kPmtudProbes);
  st.no_pmtud = s.path_mtu_discovery ? 0 : 1;
}

void fill_params(ngtcp2_transport_params& tp, const TransportSettings& s) {
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_streams_bidi = s.max_streams_bidi;
  tp.initial_max_streams_uni = 0;
  tp.initial_max_data = s.connection_window;
  tp.initial_max_stream_data_bidi_local = s.stream_window;
  tp.initial_max_stream_data_bidi_remote = s.stream_window;
  tp.initial_max_stream_data_uni = 0;
  tp.max_idle_timeout = static_cast<ngtcp2_duration>(s.idle_timeout.count());
  tp.active_connection_id_limit = 8;
}

}  // namespace

std::shared_ptr<Connection> Connection::make_client(std::shared_ptr<Endpoint> ep, const udp::endpoint& remote,
                                                    std::optional<PeerId> expected) {
  auto c = std::make_shared<Connection>(Private{}, ep, false, remote, std::move(expected));
  c->init_path();
  c->setup_tls();
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings st;
  fill_settings(st, ep->settings_, remote);
  ngtcp2_transport_params tp;
  fill_params(tp, ep->settings_);
  auto cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &cb, &st, &tp,
                                  nullptr, c.get());
  if (rv != 0) throw StreamError("QUIC connection set-up failed: " + ngtcp2_text(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_,
                                     static_cast<ngtcp2_duration>(ep->settings_.keep_alive.count()));
  auto key = cid_key(scid.data, scid.datalen);
  ep->by_cid_[key] = c;
  c->cids_.push_back(key);
  return c;
}

std::shared_ptr<Connection> Connection::make_server(std::shared_ptr<Endpoint> ep, const udp::endpoint& remote,
                                                    const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<Connection>(Private{}, ep, true, remote, std::nullopt);
  c->init_path();
  c->setup_tls();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings st;
  fill_settings(st, ep->settings_, remote);
  ngtcp2_transport_params tp;
  fill_params(tp, ep->settings_);
  tp.original_dcid = hd.dcid;
  tp.original_dcid_present = 1;
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_, hd.version, &cb, &st, &tp, nullptr,
                                  c.get());
  if (rv != 0) throw StreamError("QUIC connection set-up failed: " + ngtcp2_text(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_,
                                     static_cast<ngtcp2_duration>(ep->settings_.keep_alive.count()));
  for (auto key : {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
    ep->by_cid_[key] = c;
    c->cids_.push_back(key);
  }
  return c;
}

QuicStream* Connection::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (!c->remote_peer_) {
    // The verify callback always runs before completion; without a peer id nothing was verified.
    c->tls_failure_ = "peer presented no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A client learns that the server accepted its certificate only from HANDSHAKE_DONE (TLS 1.3
  // client authentication completes after the client's own handshake), so a dialer reports the
  // connection once the handshake is confirmed.
  if (!c->inbound_) return 0;
  c->mark_established();
  return 0;
}

int Connection::on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (!c->inbound_ && c->remote_peer_) c->mark_established();
  return 0;
}

void Connection::mark_established() {
  if (established_) return;
  auto* c = this;
  c->established_ = true;
  if (c->inbound_ && c->ep_->pending_handshakes_ > 0) --c->ep_->pending_handshakes_;
  auto self = c->shared_from_this();
  asio::post(c->ep_->strand(), [self] {
    if (!self->terminated_ && self->ep_->observer_) self->ep_->observer_->on_established(self);
  });
}

int Connection::on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                                    const uint8_t* data, size_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  QuicStream* s = c->stream(id);
  if (!s || s->read_stopped_) {
    // Nobody reads this stream any more: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0 && s->direct_out_ && s->recv_.empty() && s->direct_taken_ < s->direct_room_) {
    // The reader is parked with room: its bytes go into its buffer, and count as read.
    size_t n = std::min(len, s->direct_room_ - s->direct_taken_);
    s->direct_out_->insert(s->direct_out_->end(), data, data + n);
    s->direct_taken_ += n;
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    data += n;
    len -= n;
  }
  if (len > 0) {
    if (s->recv_.empty() || s->recv_.back().capacity() - s->recv_.back().size() < len) {
      if (s->recv_.empty() && len <= kSmallRecv) {
        // A few bytes with nothing queued before them (a ping, a negotiation, a request) get a
        // small buffer of their own. Pooled pieces are for bodies: handed to every connection's
        // first bytes, a flood of connections that each received a few at once (their pings)
        // filled the endpoint's pool to its 16 MiB, which it then kept after they had gone.
        Bytes b;
        b.reserve(kSmallRecv);
        s->recv_.push_back(std::move(b));
      } else {
        s->recv_.push_back(c->ep_->take_piece(std::max(len, kRecvPiece)));
      }
    }
    s->recv_.back().insert(s->recv_.back().end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
  s->changed_.notify();
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto self = c->shared_from_this();
  auto s = std::make_shared<QuicStream>(self, id);
  c->streams_[id] = s;
  asio::post(c->ep_->strand(), [self, s] {
    if (!self->terminated_ && self->ep_->observer_) self->ep_->observer_->on_inbound_stream(self, s);
  });
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) {
    auto& s = *it->second;
    if (!s.fin_received_ && !s.read_error_ && !s.read_stopped_) s.read_error_ = "stream closed";
    if (!(s.fin_sent_ && s.acked_offset_ >= s.write_offset_) && !s.write_error_)
      s.write_error_ = "stream closed";
    s.closed_ = true;
    s.changed_.notify();
    c->streams_.erase(it);
  }
  // Remote-opened streams return their slot to the peer.
  bool remote = ngtcp2_conn_is_local_stream(conn, id) == 0;
  if (remote && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (QuicStream* s = c->stream(id)) {
    if (!s->fin_received_ || !s->recv_.empty()) {
      s->discard_received();
      s->read_error_ = "stream reset by peer";
    }
    s->changed_.notify();
  }
  return 0;
}

int Connection::on_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) {
  // Called when *we* stopped reading before the end (ngtcp2 sends STOP_SENDING for us); our own
  // bookkeeping already happened in stop_reading/reset.
  return 0;
}

int Connection::on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (QuicStream* s = c->stream(id)) {
    s->acked_offset_ = std::max(s->acked_offset_, offset + len);
    while (!s->inflight_.empty() && s->inflight_.front().end <= s->acked_offset_) {
      recycle_buffer(std::move(s->inflight_.front().data));
      s->inflight_.pop_front();
    }
    s->changed_.notify();
  }
  return 0;
}

int Connection::on_extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<Connection*>(ud)->credit_.notify();
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = static_cast<Connection*>(ud);
  if (QuicStream* s = c->stream(id)) {
    s->blocked_ = false;
    c->mark_sendable(s);
  }
  return 0;
}

int Connection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(cid->data, cid->datalen);
  c->ep_->by_cid_[key] = c->shared_from_this();
  c->cids_.push_back(key);
  return 0;
}

int Connection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c->ep_->by_cid_.find(key);
  if (it != c->ep_->by_cid_.end() && it->second.get() == c) c->ep_->by_cid_.erase(it);
  std::erase(c->cids_, key);
  return 0;
}

asio::awaitable<std::shared_ptr<QuicStream>> Connection::open_stream(std::shared_ptr<bool> cancelled) {
  auto self = shared_from_this();
  for (;;) {
    if (cancelled && *cancelled) throw StreamError("cancelled");
    if (terminated_) throw StreamError("connection closed");
    if (!established_) throw StreamError("connection not established");
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<QuicStream>(self, id);
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw StreamError("cannot open stream: " + ngtcp2_text(rv));
    co_await credit_.wait();
  }
}

void Connection::mark_sendable(QuicStream* s) {
  if (terminated_) return;
  if (!s->queued_for_send_ && !s->blocked_ && s->has_pending_send()) {
    s->queued_for_send_ = true;
    sendable_.push_back(s->shared_from_this());
  }
  schedule_flush();
}

void Connection::schedule_flush() {
  if (flush_scheduled_ || terminated_) return;
  flush_scheduled_ = true;
  asio::post(ep_->strand(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void Connection::on_datagram(const uint8_t* data, size_t len) {
  if (terminated_) {
    // Closing state (RFC 9000 section 10.2.1): the peer did not see our CONNECTION_CLOSE yet.
    // The answer is the same packet, at a falling rate: for the 1st, 2nd, 4th, 8th, ... packet.
    if (!close_packet_.empty()) {
      ++closing_received_;
      if ((closing_received_ & (closing_received_ - 1)) == 0) send_close_packet();
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  ngtcp2_path path = path_;
  in_ngtcp2_ = true;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, quic_now());
  in_ngtcp2_ = false;
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
      std::string reason = "closed by peer";
      if (e && e->reasonlen > 0)
        reason += ": " + std::string(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      if (e && e->type == NGTCP2_CCERR_TYPE_TRANSPORT && e->error_code >= NGTCP2_CRYPTO_ERROR &&
          e->error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        // RFC 9001 section 4.8: a TLS alert carried as a transport error.
        unsigned alert = static_cast<unsigned>(e->error_code - NGTCP2_CRYPTO_ERROR);
        reason += " (TLS alert " + std::to_string(alert) +
                  (alert == 42    ? ": bad certificate"
                   : alert == 40  ? ": handshake failure"
                   : alert == 120 ? ": no application protocol"
                                  : "") +
                  ")";
      } else if (e && e->error_code != 0) {
        reason += " (code " + std::to_string(e->error_code) + ")";
      }
      terminate(reason);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      terminate("connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      send_close(ccerr);
      terminate("TLS handshake failed: " +
                (tls_failure_.empty()
                     ? std::string("alert ") + std::to_string(ngtcp2_conn_get_tls_alert(conn_))
                     : tls_failure_));
      return;
    }
    default:
      close_with_liberr(rv, tls_failure_.empty() ? "QUIC error: " + ngtcp2_text(rv)
                                                 : "TLS handshake failed: " + tls_failure_);
  }
}

void Connection::send_close(const ngtcp2_ccerr& ccerr) {
  if (terminated_ || ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
  close_packet_.resize(kMaxClosePacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, quic_now());
  if (n <= 0) {
    close_packet_.clear();
    return;
  }
  // Kept: a packet the socket refused, or that the path lost, is sent again while closing.
  close_packet_.resize(static_cast<size_t>(n));
  send_close_packet();
}

void Connection::send_close_packet() {
  if (close_packet_.empty()) return;
  close_unsent_ = true;
  // Whatever was pending goes first; a full socket holds both until it is writable again.
  if (write_blocked_ || !send_batch()) return;
  if (ep_->send(remote_ep_, close_packet_.data(), close_packet_.size(), close_packet_.size(), 1) == 0) {
    write_blocked_ = true;
    ep_->wait_writable(shared_from_this());
    return;
  }
  close_unsent_ = false;
}

void Connection::end_closing() {
  close_packet_.clear();
  close_packet_.shrink_to_fit();
  close_unsent_ = false;
  release_cids();
}

void Connection::release_cids() {
  for (auto& key : cids_) {
    auto it = ep_->by_cid_.find(key);
    if (it != ep_->by_cid_.end() && it->second.get() == this) ep_->by_cid_.erase(it);
  }
  cids_.clear();
}

void Connection::close_with_liberr(int rv, const std::string& reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  send_close(ccerr);
  terminate(reason);
}

void Connection::close(const std::string& reason) {
  if (terminated_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, kNoError, nullptr, 0);
  send_close(ccerr);
  terminate(reason);
}

void Connection::terminate(const std::string& reason) {
  if (terminated_) return;
  terminated_ = true;
  if (inbound_ && !established_ && ep_->pending_handshakes_ > 0) --ep_->pending_handshakes_;
  if (inbound_ && ep_->inbound_connections_ > 0) --ep_->inbound_connections_;
  timer_.cancel();
  auto self = shared_from_this();
  // The observer hears of the end here, before any waiter of this connection's streams runs
  // again. A wake-up is a post to the strand, and a reader woken by an earlier packet of the same
  // receive batch (data, an acknowledgement) is queued already: a posted report would come after
  // it, and the swarm would report the failed exchange before ConnectionClosed. terminate never
  // runs inside ngtcp2, and a connection can end only once its owner has recorded it (a dial's
  // first flight leaves from a posted flush).
  if (ep_->observer_) ep_->observer_->on_closed(self, reason);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->fail("connection closed: " + reason);
  sendable_.clear();
  credit_.notify();
  if (close_packet_.empty() || ep_->closed()) {
    release_cids();
    return;
  }
  // Closing period: three probe time-outs (RFC 9000 section 10.2), during which packets for our
  // connection ids still reach us and are answered with the close packet.
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->end_closing();
  });
}

bool Connection::send_batch() {
  if (batch_len_ == 0) return true;
  size_t sent = ep_->send(remote_ep_, batch_.data(), batch_len_, batch_segment_, batch_count_);
  if (sent < batch_len_) {
    // The socket's buffer is full: keep the rest and continue when it drains.
    std::memmove(batch_.data(), batch_.data() + sent, batch_len_ - sent);
    batch_len_ -= sent;
    batch_count_ = (batch_len_ + batch_segment_ - 1) / batch_segment_;
    write_blocked_ = true;
    ep_->wait_writable(shared_from_this());
    return false;
  }
  batch_len_ = batch_segment_ = batch_count_ = 0;
  return true;
}

void Connection::on_writable() {
  write_blocked_ = false;
  if (terminated_) {
    if (close_unsent_) send_close_packet();
    return;
  }
  flush();
}

// One pass of flush(): the limits it works within, fixed at its start, and what it learnt so far.
struct Connection::FlushPass {
  explicit FlushPass(ngtcp2_conn* conn) : ts(quic_now()) {
    ngtcp2_path_storage_zero(&ps);
    // Packets are as large as the path is known to carry. A path MTU probe is larger than that:
    // ngtcp2 writes one only into a buffer of the full maximum size, which it gets as the first
    // packet of a batch, and the probe is then sent on its own. Probes start once the handshake
    // is done, so a dial that is never answered keeps a batch buffer of its first flight's size.
    path_max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), kMaxPacket);
    probe_max = ngtcp2_conn_get_handshake_completed(conn)
                    ? std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kMaxPacket)
                    : path_max;
    max_segments = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn) / path_max, 1,
                                      std::min(kMaxBatchSegments, kMaxBatchBytes / path_max));
  }
  FlushPass(const FlushPass&) = delete;  // ps points into itself
  FlushPass& operator=(const FlushPass&) = delete;

  ngtcp2_path_storage ps;
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts;
  size_t path_max;
  size_t probe_max;
  size_t max_segments;
  size_t bytes = 0;
  // Set when the connection-level window is used up: ngtcp2 reports that as the stream's
  // STREAM_DATA_BLOCKED too, but no stream callback follows the peer's MAX_DATA; the streams stay
  // queued and the flush after the next received packet retries them.
  bool connection_blocked = false;
};

void Connection::flush() {
  if (terminated_ || in_ngtcp2_) return;
  if (write_blocked_) return;
  if (!send_batch()) return;
  FlushPass pass(conn_);
  for (;;) {
    QuicStream* s = next_sendable_stream(pass);
    // Room for the next packet (the first of a batch may be a probe; later ones are at most the
    // batch's segment size), or the batch leaves first. The buffer grows (doubling, up to a full
    // batch) only when a flush fills what it has.
    size_t need = batch_count_ == 0 ? pass.probe_max : batch_segment_;
    if (batch_len_ + need > kMaxBatchBytes) {
      if (!send_batch()) break;
      need = pass.probe_max;
    }
    if (batch_.size() < batch_len_ + need)
      batch_.resize(std::min(std::max(2 * batch_.size(), batch_len_ + need), kMaxBatchBytes));
    ngtcp2_ssize n = write_packet(pass, s);
    if (n < 0) {
      if (!handle_write_error(pass, s, n)) return;  // the connection is closed
      continue;
    }
    if (n == 0) break;  // nothing left that may be sent now
    // Round robin between streams, packet by packet.
    if (s) pass_turn();
    if (!add_to_batch(pass, static_cast<size_t>(n))) break;
  }
  if (!write_blocked_) send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, pass.ts);
  arm_timer();
}

QuicStream* Connection::next_sendable_stream(const FlushPass& pass) {
  // Streams leave the queue once they have nothing to send or cannot send (blocked by the peer's
  // stream window, closed, failed); they come back through mark_sendable.
  while (!pass.connection_blocked && !sendable_.empty()) {
    auto& f = sendable_.front();
    if (f->has_pending_send() && !f->blocked_ && !f->closed_ && !f->write_error_) return f.get();
    drop_front_sendable();
  }
  return nullptr;
}

ngtcp2_ssize Connection::write_packet(FlushPass& pass, QuicStream* s) {
  ngtcp2_vec vecs[16];
  size_t nvec = 0;
  bool all = true;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  int64_t sid = -1;
  size_t offered = 0;
  if (s) {
    nvec = s->gather(vecs, 16, all);
    for (size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
    sid = s->id_;
    if (s->fin_queued_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  // Later packets of a batch must not exceed its segment size (which is at least 1200 bytes:
  // shorter first packets are sent at once, see add_to_batch).
  size_t room = batch_count_ == 0 ? pass.probe_max : batch_segment_;
  ngtcp2_ssize accepted = -1;
  uint8_t* out = batch_.data() + batch_len_;
  in_ngtcp2_ = true;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &pass.ps.path, &pass.pi, out, room, &accepted, flags, sid,
                                             vecs, nvec, pass.ts);
  in_ngtcp2_ = false;
  if (s && accepted >= 0) {
    s->consume(static_cast<size_t>(accepted));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(accepted) == offered)
      s->fin_sent_ = true;
  }
  return n;
}

bool Connection::handle_write_error(FlushPass& pass, QuicStream* s, ngtcp2_ssize n) {
  if (n == NGTCP2_ERR_WRITE_MORE) {
    // The packet has room left: offer it the next stream.
    if (s) pass_turn();
    return true;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
      n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    if (!s) return true;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && ngtcp2_conn_get_max_data_left(conn_) == 0) {
      pass.connection_blocked = true;
      return true;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      s->blocked_ = true;
    } else if (!s->write_error_) {
      // The peer asked us to stop (STOP_SENDING); ngtcp2 has reset our sending side.
      s->write_error_ = "stream stopped by peer";
      s->unsent_.clear();
      s->unsent_pos_ = 0;
      s->changed_.notify();
    }
    drop_front_sendable();
    return true;
  }
  close_with_liberr(static_cast<int>(n), "QUIC error: " + ngtcp2_text(static_cast<int>(n)));
  return false;
}

bool Connection::add_to_batch(FlushPass& pass, size_t len) {
  // Segmentation offload sends equal segments, the last one may be shorter: a shorter packet
  // ends the batch, and so do a probe and a first packet too short to size the ones after it.
  if (batch_count_ == 0) batch_segment_ = len;
  batch_len_ += len;
  ++batch_count_;
  pass.bytes += len;
  if (len < batch_segment_ || len > pass.path_max || batch_segment_ < NGTCP2_MAX_UDP_PAYLOAD_SIZE ||
      batch_count_ >= pass.max_segments || !ep_->gso_) {
    if (!send_batch()) return false;
  }
  if (pass.bytes >= 4 * kMaxBatchBytes) {
    // Give other connections and the receive path a turn; continue right after.
    schedule_flush();
    return false;
  }
  return true;
}

void Connection::pass_turn() {
  auto front = std::move(sendable_.front());
  sendable_.pop_front();
  if (front->has_pending_send()) {
    sendable_.push_back(std::move(front));
  } else {
    front->queued_for_send_ = false;
  }
}

void Connection::drop_front_sendable() {
  sendable_.front()->queued_for_send_ = false;
  sendable_.pop_front();
}

void Connection::arm_timer() {
  if (terminated_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // The timer is moved only when the connection needs it earlier. Most flushes push the expiry
  // later (an acknowledgement moves the loss-detection deadline on), and re-arming on each of them
  // costs a system call and a cancelled handler per received batch; a timer left at an earlier
  // time fires once, finds nothing due and is armed anew.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer();
  });
}

void Connection::on_timer() {
  armed_expiry_ = UINT64_MAX;
  if (terminated_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, quic_now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate("idle time-out");
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate("handshake timed out");
    return;
  }
  if (rv != 0) {
    close_with_liberr(rv, "QUIC error: " + ngtcp2_text(rv));
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(Strand strand, udp::socket socket, std::shared_ptr<TlsCredentials> creds,
                   TransportSettings settings, ConnectionObserver* observer, bool accept_inbound,
                   LogFn log_sink)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      creds_(std::move(creds)),
      settings_(settings),
      observer_(observer),
      accept_inbound_(accept_inbound),
      log_(std::move(log_sink)) {
  local_ = socket_.local_endpoint();
  socket_.non_blocking(true);
  auto fd = socket_.native_handle();
  gro_ = platform::enable_receive_offload(fd);
  // QUIC datagrams must not be fragmented (RFC 9000 section 14): the don't-fragment bit is set,
  // and the kernel's own path MTU estimate is ignored so that path MTU probes larger than the
  // path are lost on the way (or refused with EMSGSIZE) instead of being cut into fragments.
  if (auto refused = platform::set_dont_fragment(fd, local_.address().is_v6())) {
    // Without the bit, probes larger than the path would arrive in fragments and pass, and the
    // connection would settle on a size the path does not carry: send no probes and stay at the
    // 1200 bytes every QUIC path carries.
    settings_.path_mtu_discovery = false;
    log(0, "cannot set the don't-fragment bit on UDP datagrams: " + *refused + "; path MTU discovery is off");
  }
  // Larger kernel buffers keep bursts of a fast sender from being dropped.
  platform::set_buffer_sizes(fd, 4 << 20);
}

Endpoint::~Endpoint() = default;

void Endpoint::start() {
  asio::co_spawn(strand_, receive_loop(), asio::detached);
}

std::shared_ptr<Connection> Endpoint::connect(const udp::endpoint& remote, std::optional<PeerId> expected) {
  if (closed_) throw StreamError("endpoint closed");
  auto c = Connection::make_client(shared_from_this(), remote, std::move(expected));
  // The first flight leaves from a posted flush: a dial that failed at once would report its end
  // (on_closed runs inside terminate) before the caller had recorded the connection.
  c->schedule_flush();
  return c;
}

void Endpoint::close() {
  if (closed_) return;
  accept_inbound_ = false;
  auto table = std::move(by_cid_);
  by_cid_.clear();
  std::vector<std::shared_ptr<Connection>> conns;
  for (auto& [k, c] : table)
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  table.clear();
  observer_ = nullptr;
  closed_ = true;
  for (auto& c : conns) {
    c->close("shutting down");  // peers hear CONNECTION_CLOSE
    if (c->close_unsent_) lingering_.push_back(c);
  }
  if (!lingering_.empty()) {
    // A close packet met a full socket: without it the peer would only notice at its idle
    // time-out. The socket stays open until the packets are out, or for a second at most.
    linger_ = std::make_unique<asio::steady_timer>(strand_, std::chrono::seconds(1));
    linger_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->lingering_.clear();
      self->close_socket_when_done();
    });
    return;
  }
  close_socket_when_done();
}

void Endpoint::close_socket_when_done() {
  std::erase_if(lingering_, [](const auto& c) { return !c->close_unsent_; });
  if (!lingering_.empty()) return;
  if (linger_) linger_->cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  writable_waiters_.clear();
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  auto fd = socket_.native_handle();
  while (!closed_) {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      log(2, "UDP receive failed: " + ec.message());
      continue;
    }
    for (int i = 0; i < 256 && !closed_; ++i) {
      auto r = platform::receive(fd, buf);
      if (r.status == platform::Received::would_block) break;
      if (r.status == platform::Received::retry) continue;
      if (r.status == platform::Received::failed) {
        log(2, "UDP receive failed: " + r.error);
        break;
      }
      for (size_t off = 0; off < r.size; off += r.segment) {
        handle_datagram(buf.data() + off, std::min(r.segment, r.size - off), r.from);
      }
    }
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& c : touched) c->flush();
  }
}

void Endpoint::handle_datagram(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // not QUIC, or a version we do not speak: dropped
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<Connection> c;
  if (it != by_cid_.end()) {
    c = it->second;
  } else {
    if (!accept_inbound_ || closed_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (inbound_connections_ >= settings_.max_inbound_connections) {
      refuse(hd, from);
      return;
    }
    if (pending_handshakes_ >= settings_.max_pending_handshakes) {
      log(0, "dropping a new connection: too many handshakes in progress");
      return;
    }
    try {
      c = Connection::make_server(shared_from_this(), from, hd);
    } catch (const std::exception& e) {
      log(2, std::string("cannot accept a connection: ") + e.what());
      return;
    }
    ++pending_handshakes_;
    ++inbound_connections_;
    c->arm_timer();
  }
  c->on_datagram(data, len);
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

void Endpoint::refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  // RFC 9000 section 5.2.2: a server that will not accept a connection answers with an Initial
  // packet carrying CONNECTION_CLOSE (CONNECTION_REFUSED, section 20.1); the Initial keys derive
  // from the client's connection ids alone, so nothing is kept. The answer is far smaller than
  // the client's Initial (at least 1200 bytes), so it amplifies nothing.
  static constexpr std::string_view kReason = "too many connections";
  uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
      reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size());
  if (n > 0) send(from, buf, static_cast<size_t>(n), static_cast<size_t>(n), 1);
  log(0, "refusing a new connection: " + std::to_string(inbound_connections_) + " inbound connections open");
}

size_t Endpoint::send(const udp::endpoint& to, const uint8_t* data, size_t len, size_t segment,
                      size_t count) {
  if (!socket_.is_open()) return len;
  auto fd = socket_.native_handle();
  if (count > 1 && gso_) {
    switch (platform::send(fd, to, data, len, segment)) {
      case platform::SendStatus::sent:
        return len;
      case platform::SendStatus::would_block:
        return 0;
      case platform::SendStatus::offload_unsupported:
        log(0, "UDP segmentation offload unavailable; sending datagrams one by one");
        gso_ = false;
        break;
      case platform::SendStatus::lost:
        return len;  // counted as lost (EMSGSIZE included: larger than the link); QUIC recovers
    }
  }
  size_t off = 0;
  while (off < len) {
    size_t l = std::min(segment, len - off);
    if (platform::send(fd, to, data + off, l, 0) == platform::SendStatus::would_block) return off;
    // Other failures: the datagram is lost and QUIC recovers. EMSGSIZE is a path MTU probe larger
    // than the link: ngtcp2 takes its loss as the answer.
    off += l;
  }
  return len;
}

Bytes Endpoint::take_piece(size_t capacity) {
  if (capacity == kRecvPiece && !free_pieces_.empty()) {
    Bytes b = std::move(free_pieces_.back());
    free_pieces_.pop_back();
    free_piece_bytes_ -= b.capacity();
    return b;
  }
  Bytes b;
  b.reserve(capacity);
  return b;
}

void Endpoint::give_piece(Bytes&& piece) {
  Bytes b = std::move(piece);
  if (b.capacity() != kRecvPiece || free_piece_bytes_ + b.capacity() > kMaxFreePieceBytes) return;
  b.clear();
  free_piece_bytes_ += b.capacity();
  free_pieces_.push_back(std::move(b));
}

void Endpoint::wait_writable(std::shared_ptr<Connection> c) {
  writable_waiters_.push_back(c);
  if (waiting_writable_ || !socket_.is_open()) return;
  waiting_writable_ = true;
  socket_.async_wait(udp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->waiting_writable_ = false;
                       auto waiters = std::move(self->writable_waiters_);
                       self->writable_waiters_.clear();
                       if (ec) return;
                       for (auto& w : waiters)
                         if (auto c = w.lock()) c->on_writable();
                       // After close(): the socket goes once the last close packet has.
                       if (self->closed_ && self->linger_) self->close_socket_when_done();
                     });
}

}  // namespace libp2p::detail
