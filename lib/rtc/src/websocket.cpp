// The Beast side of the WebSocket client. All of Beast's and Asio's heavy templates used by the
// client are instantiated in this one translation unit.
//
// Shape: one Core per connection, shared by the two halves and the background reader task. Every
// operation on the Beast stream runs on the Core's strand (the stream is not thread-safe): the
// reader task lives there, and each send is spawned there. The frame queue between the reader task
// and the Reader half is guarded by a mutex, with two doorbells (capacity-1 channels) to wake the
// side that waits: `ready_` for the Reader, `space_` for the reader task when the queue was full.
#include "rtc/websocket.hpp"

#include "os_error/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

namespace rtc::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Doorbell = asio::experimental::concurrent_channel<void(error_code)>;

namespace {

// Every asynchronous step reports its error code instead of throwing, so that no coroutine here
// awaits inside a try block.
constexpr auto kAwaitCode = asio::as_tuple(asio::use_awaitable);

// The reader task stops reading while this many frames or bytes wait to be taken. Control frames
// are reported up to kControlSlack frames beyond the limit (Beast answers pings while reading a
// message, so a flood of them could otherwise grow the queue); further ones are answered but not
// reported.
constexpr size_t kQueueFrames = 64;
constexpr size_t kQueueBytes = kMaxMessageSize;
constexpr size_t kControlSlack = 64;
// Bound on our closing handshake and on the teardown after the peer's close frame.
constexpr std::chrono::seconds kCloseTimeout{10};
// Sends are copied into frames of this size (a client masks every byte, RFC 6455 section 5.3).
constexpr size_t kWriteBufferBytes = 64 * 1024;

std::string describe(const error_code& ec, SSL* ssl_handle = nullptr) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  if (ec.category() == boost::system::system_category()) return os_error::text(ec.value());
  std::string text = ec.message();
  if (ssl_handle) {
    long res = SSL_get_verify_result(ssl_handle);
    if (res != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(res)) + ")";
  }
  return text;
}

std::string read_error_text(const error_code& ec) {
  if (ec == websocket::error::message_too_big)
    return "incoming message larger than " + std::to_string(kMaxMessageSize) + " bytes";
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
    return "connection closed without a closing handshake";
  return describe(ec);
}

size_t frame_bytes(const Frame& f) {
  struct {
    size_t operator()(const Text& t) const { return t.text.size(); }
    size_t operator()(const Binary& b) const { return b.data.size(); }
    size_t operator()(const Ping& p) const { return p.payload.size(); }
    size_t operator()(const Pong& p) const { return p.payload.size(); }
    size_t operator()(const Close& c) const { return c.reason.size(); }
    size_t operator()(const ReadError& e) const { return e.message.size(); }
    size_t operator()(const EndOfStream&) const { return 0; }
  } visitor;
  return std::visit(visitor, f);
}

// Where a URL leads.
struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets, for resolving, SNI and the certificate check
  std::string port;
  std::string host_header;  // the authority as written (RFC 6455 section 4.1, item 4)
  std::string target;       // path and query
  std::string display;      // host:port, for error texts
};

std::optional<Failure> parse_target(const std::string& text, Target& t) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Failure{"invalid URL: " + parsed.error().message()};
  boost::urls::url url(*parsed);
  if (url.scheme_id() == boost::urls::scheme::wss)
    t.tls = true;
  else if (url.scheme_id() != boost::urls::scheme::ws)
    return Failure{"invalid URL: the scheme must be ws or wss"};
  if (!url.has_authority() || url.encoded_host().empty()) return Failure{"invalid URL: empty host"};
  t.host = url.host_address();
  if (url.has_port() && !url.port().empty()) {
    // (port_number() wraps values above 65535 instead of refusing them.)
    const std::string_view digits = url.port();
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (err != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
      return Failure{"invalid URL: invalid port"};
    t.port = std::to_string(value);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = std::string(url.encoded_host_and_port());
  if (url.has_port() && url.port().empty()) t.host_header.pop_back();  // "host:" without digits
  t.target = std::string(url.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url.has_query()) t.target += "?" + std::string(url.encoded_query());
  t.display = (url.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
  return std::nullopt;
}

}  // namespace

// ----- the shared connection state -----------------------------------------------------------------

namespace detail {

enum class SendKind { text, binary, ping, pong, close };

// How a frame counts against the queue's bounds.
enum class Queued {
  message,   // only pushed when the queue has room
  control,   // dropped beyond kControlSlack frames over the limit
  terminal,  // the last frame (Close or ReadError): always kept
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Strand strand)
      : strand_(strand), ready_(strand, 1), space_(strand, 1), write_lock_(strand, 1) {}
  virtual ~Core() = default;

  const Strand& strand() const { return strand_; }

  // ----- the Reader's side (any thread) -----

  bool ready() {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || ended_;
  }

  std::optional<Frame> try_take() {
    std::optional<Frame> frame;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        if (ended_) return Frame(EndOfStream{});
        return std::nullopt;
      }
      frame = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= frame_bytes(*frame);
      more = !queue_.empty();
    }
    space_.try_send(error_code());
    if (more) ready_.try_send(error_code());  // for a second reader that waits as well
    return frame;
  }

  Doorbell& ready_bell() { return ready_; }

  // ----- the Writer's side -----

  // Runs the send on the strand, behind every send that came before it.
  awaitable<std::optional<Failure>> send(SendKind kind, const void* data, size_t size, uint16_t code) {
    if ((kind == SendKind::text || kind == SendKind::binary) && size > kMaxMessageSize)
      co_return Failure{"message of " + std::to_string(size) + " bytes is larger than " +
                        std::to_string(kMaxMessageSize) + " bytes"};
    if ((kind == SendKind::ping || kind == SendKind::pong) && size > 125)
      co_return Failure{"control frame payload longer than 125 bytes"};
    if (kind == SendKind::close && size > 123) co_return Failure{"close reason longer than 123 bytes"};
    auto self = shared_from_this();
    auto op = self->send_on_strand(kind, data, size, code);
    // No cancellation slot: a write abandoned halfway would leave a partial frame on the wire.
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_return co_await asio::co_spawn(strand_, std::move(op), token);
  }

  // ----- on the strand -----

  virtual void start_reader() = 0;

  // Both halves are gone: close the socket, which ends the reader task.
  void shut() {
    shut_ = true;
    close_socket();
    space_.close();
    write_lock_.close();
    end();
  }

 protected:
  virtual void close_socket() = 0;
  virtual awaitable<error_code> write(SendKind kind, const void* data, size_t size, uint16_t code) = 0;

  awaitable<std::optional<Failure>> send_on_strand(SendKind kind, const void* data, size_t size,
                                                   uint16_t code) {
    // The stream takes one write at a time: wait for the ones before (the channel wakes senders
    // in order).
    auto [locked] = co_await write_lock_.async_send(error_code(), kAwaitCode);
    if (locked) co_return Failure{"connection closed"};
    std::optional<Failure> result;
    if (broken_) {
      result = Failure{*broken_};
    } else {
      if (kind == SendKind::close) local_close_ = true;
      error_code ec = co_await write(kind, data, size, code);
      if (ec) {
        // Nothing cancels a send, so an abort means the stream had already closed or failed
        // (Beast reports that even for a frame that went out just before).
        broken_ = ec == asio::error::operation_aborted ? "connection closed" : describe(ec);
        result = Failure{*broken_};
      } else if (kind == SendKind::close) {
        broken_ = "connection closed";
      }
    }
    write_lock_.try_receive([](error_code) {});
    co_return result;
  }

  // Waits until the queue has room; false once the connection is being shut.
  awaitable<bool> wait_room() {
    for (;;) {
      if (shut_) co_return false;
      {
        std::lock_guard lock(mutex_);
        if (queue_.size() < kQueueFrames && queued_bytes_ < kQueueBytes) co_return true;
      }
      auto [ec] = co_await space_.async_receive(kAwaitCode);
      if (ec) co_return false;
    }
  }

  void push(Frame frame, Queued how) {
    {
      std::lock_guard lock(mutex_);
      if (how == Queued::control && queue_.size() >= kQueueFrames + kControlSlack) return;
      queued_bytes_ += frame_bytes(frame);
      queue_.push_back(std::move(frame));
    }
    ready_.try_send(error_code());
  }

  // Nothing more will be queued; waiting readers wake (a closed channel completes every wait).
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.close();
  }

  // The reader task's last step: report why reading stopped, unless a close frame already did.
  void end_reading(const error_code& ec, const websocket::close_reason& reason) {
    if (!broken_) broken_ = "connection closed";
    if (!saw_close_ && !shut_) {
      if (ec == websocket::error::closed || (local_close_ && ec == asio::error::operation_aborted)) {
        Close c;
        if (reason.code != websocket::close_code::none) c.code = static_cast<uint16_t>(reason.code);
        c.reason = std::string(reason.reason.data(), reason.reason.size());
        push(std::move(c), Queued::terminal);
      } else {
        ReadError e;
        e.message = read_error_text(ec);
        push(std::move(e), Queued::terminal);
      }
    }
    end();
  }

  Strand strand_;
  // Guarded by mutex_ (the reader task fills, the Reader half takes).
  std::mutex mutex_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  bool ended_ = false;
  Doorbell ready_;
  Doorbell space_;
  // Strand only.
  asio::experimental::channel<void(error_code)> write_lock_;
  std::optional<std::string> broken_;  // why sends fail from now on
  bool shut_ = false;
  bool saw_close_ = false;    // the peer's close frame was queued
  bool local_close_ = false;  // we started the closing handshake
};

// Keeps the connection open while either half exists.
class Owner {
 public:
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Owner() {
    auto c = core;
    asio::post(c->strand(), [c] { c->shut(); });
  }
  std::shared_ptr<Core> core;
};

}  // namespace detail

using detail::Queued;
using detail::SendKind;

namespace {

// The connection over one stream type: plain TCP or TLS over TCP.
template <class Next>
class StreamCore final : public detail::Core {
 public:
  using Ws = websocket::stream<Next>;

  // `tls_ctx` is null for ws://; it outlives the stream.
  StreamCore(Strand strand, std::shared_ptr<ssl::context> tls_ctx)
      : Core(strand), tls_ctx_(std::move(tls_ctx)), ws_(make_stream(strand, tls_ctx_.get())) {}

  Ws& ws() { return *ws_; }

  void start_reader() override {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, std::string(payload.data(), payload.size()));
    });
    auto self = std::static_pointer_cast<StreamCore>(shared_from_this());
    auto loop = read_loop(std::move(self));
    asio::co_spawn(strand_, std::move(loop), asio::detached);
  }

 private:
  static std::unique_ptr<Ws> make_stream(const Strand& strand, ssl::context* ctx) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>)
      return std::make_unique<Ws>(strand);
    else
      return std::make_unique<Ws>(strand, *ctx);
  }

  static awaitable<void> read_loop(std::shared_ptr<StreamCore> self) {
    beast::flat_buffer buf;
    for (;;) {
      if (!co_await self->wait_room()) break;
      auto [ec, n] = co_await self->ws_->async_read(buf, kAwaitCode);
      if (ec) {
        self->end_reading(ec, self->ws_->reason());
        co_return;
      }
      const auto* p = static_cast<const uint8_t*>(buf.data().data());
      if (self->ws_->got_text()) {
        Text t;
        t.text.assign(reinterpret_cast<const char*>(p), n);
        self->push(std::move(t), Queued::message);
      } else {
        Binary b;
        b.data.assign(p, p + n);
        self->push(std::move(b), Queued::message);
      }
      buf.clear();
      if (buf.capacity() > kWriteBufferBytes) buf.shrink_to_fit();  // after a large message
    }
    self->end();
  }

  // Called by Beast on the strand while it reads; it answers pings itself.
  void on_control(websocket::frame_type kind, std::string payload) {
    if (kind == websocket::frame_type::ping) {
      Ping p;
      p.payload = std::move(payload);
      push(std::move(p), Queued::control);
    } else if (kind == websocket::frame_type::pong) {
      Pong p;
      p.payload = std::move(payload);
      push(std::move(p), Queued::control);
    } else {
      Close c;
      const auto& reason = ws_->reason();
      if (reason.code != websocket::close_code::none) c.code = static_cast<uint16_t>(reason.code);
      c.reason = std::move(payload);
      saw_close_ = true;
      push(std::move(c), Queued::terminal);
    }
  }

  void close_socket() override {
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  awaitable<error_code> write(SendKind kind, const void* data, size_t size, uint16_t code) override {
    Ws& ws = *ws_;
    const std::string_view bytes(static_cast<const char*>(data), size);
    if (kind == SendKind::text || kind == SendKind::binary) {
      ws.text(kind == SendKind::text);
      auto [ec, n] = co_await ws.async_write(asio::const_buffer(data, size), kAwaitCode);
      co_return ec;
    }
    if (kind == SendKind::close) {
      websocket::close_reason reason;
      reason.code = code;
      reason.reason.assign(bytes.data(), bytes.size());
      auto [ec] = co_await ws.async_close(reason, kAwaitCode);
      co_return ec;
    }
    websocket::ping_data payload;
    payload.assign(bytes.data(), bytes.size());
    if (kind == SendKind::ping) {
      auto [ec] = co_await ws.async_ping(payload, kAwaitCode);
      co_return ec;
    }
    auto [ec] = co_await ws.async_pong(payload, kAwaitCode);
    co_return ec;
  }

  std::shared_ptr<ssl::context> tls_ctx_;
  std::unique_ptr<Ws> ws_;
};

std::shared_ptr<ssl::context> make_tls_context(std::optional<Failure>& failure) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) {
    failure = Failure{"cannot set up TLS: " + describe(ec)};
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    failure = Failure{"cannot set up TLS: cannot require TLS 1.2"};
    return nullptr;
  }
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  return ctx;
}

// TCP connect, TLS handshake and opening handshake over one stream type, within `deadline`.
template <class Next>
awaitable<ConnectResult> open(Strand strand, const Target& t, const tcp::resolver::results_type& endpoints,
                              bool numeric_host, Clock::time_point deadline) {
  std::shared_ptr<ssl::context> tls_ctx;
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    std::optional<Failure> failure;
    tls_ctx = make_tls_context(failure);
    if (!tls_ctx) co_return std::move(*failure);
  }
  auto core = std::make_shared<StreamCore<Next>>(strand, tls_ctx);
  auto& ws = core->ws();
  auto& lowest = beast::get_lowest_layer(ws);

  lowest.expires_at(deadline);
  auto [connected, endpoint] = co_await lowest.async_connect(endpoints, kAwaitCode);
  if (connected) co_return Failure{"cannot connect to " + t.display + ": " + describe(connected)};

  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    // Server Name Indication carries host names only (RFC 6066 section 3).
    if (!numeric_host && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
      co_return Failure{"cannot set the TLS server name " + t.host};
    // OpenSSL's own name check (RFC 6125), so a mismatch is reported as such.
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = numeric_host ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
    if (named != 1) co_return Failure{"cannot set the TLS peer name " + t.host};
    auto [shaken] = co_await tls.async_handshake(ssl::stream_base::client, kAwaitCode);
    if (shaken)
      co_return Failure{"TLS handshake with " + t.display +
                        " failed: " + describe(shaken, tls.native_handle())};
  }

  ws.read_message_max(kMaxMessageSize);
  ws.auto_fragment(false);  // one frame per message
  ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::response_type response;
  auto [upgraded] = co_await ws.async_handshake(response, t.host_header, t.target, kAwaitCode);
  if (upgraded) {
    if (upgraded == websocket::error::upgrade_declined && response.result_int() != 101) {
      HandshakeRefused refused;
      refused.status = response.result_int();
      refused.body = std::move(response.body());
      co_return std::move(refused);
    }
    co_return Failure{"WebSocket handshake with " + t.display + " failed: " + describe(upgraded)};
  }

  // From here on the WebSocket layer's own timer bounds the closing handshake; the TCP layer's
  // must be off (Beast's timeouts and the tcp_stream's would both act).
  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);

  core->start_reader();
  auto owner = std::make_shared<detail::Owner>(core);
  Connection connection{Writer(owner), Reader(owner)};
  co_return std::move(connection);
}

// (An optional only because co_spawn needs a default-constructible result.)
awaitable<std::optional<ConnectResult>> connect_on_strand(Strand strand, std::string url,
                                                          ConnectOptions options) {
  Target t;
  if (auto failure = parse_target(url, t)) co_return std::move(*failure);
  const auto deadline = Clock::now() + options.timeout;

  error_code ec;
  asio::ip::make_address(t.host, ec);
  const bool numeric_host = !ec;
  tcp::resolver resolver(strand);
  // Name resolution runs on a helper thread and cannot be interrupted; the timer cancels the wait
  // for it, so the deadline holds.
  asio::steady_timer guard(strand);
  guard.expires_at(deadline);
  guard.async_wait([&resolver](error_code e) {
    if (!e) resolver.cancel();
  });
  auto flags = numeric_host ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto [resolved, endpoints] = co_await resolver.async_resolve(t.host, t.port, flags, kAwaitCode);
  guard.cancel();
  if (resolved) {
    if (Clock::now() >= deadline) co_return Failure{"cannot resolve " + t.host + ": timed out"};
    co_return Failure{"cannot resolve " + t.host + ": " + describe(resolved)};
  }
  if (t.tls)
    co_return co_await open<beast::ssl_stream<beast::tcp_stream>>(strand, t, endpoints, numeric_host,
                                                                  deadline);
  co_return co_await open<beast::tcp_stream>(strand, t, endpoints, numeric_host, deadline);
}

awaitable<ConnectResult> connect_coro(std::string url, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto op = connect_on_strand(strand, std::move(url), options);
  auto result = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

awaitable<ConnectResult> connect(std::string url, ConnectOptions options) {
  return connect_coro(std::move(url), options);
}

awaitable<ConnectResult> connect(std::string url) {
  ConnectOptions options;
  return connect_coro(std::move(url), options);
}

// ----- Writer ------------------------------------------------------------------------------------

Writer::Writer(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

awaitable<std::optional<Failure>> Writer::send_text(std::string_view text) {
  return owner_->core->send(SendKind::text, text.data(), text.size(), 0);
}
awaitable<std::optional<Failure>> Writer::send_binary(std::span<const uint8_t> data) {
  return owner_->core->send(SendKind::binary, data.data(), data.size(), 0);
}
awaitable<std::optional<Failure>> Writer::send_ping(std::string_view payload) {
  return owner_->core->send(SendKind::ping, payload.data(), payload.size(), 0);
}
awaitable<std::optional<Failure>> Writer::send_pong(std::string_view payload) {
  return owner_->core->send(SendKind::pong, payload.data(), payload.size(), 0);
}
awaitable<std::optional<Failure>> Writer::close(uint16_t code, std::string_view reason) {
  return owner_->core->send(SendKind::close, reason.data(), reason.size(), code);
}

// ----- Reader ------------------------------------------------------------------------------------

Reader::Reader(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::optional<Frame> Reader::try_next_frame() {
  return owner_->core->try_take();
}

awaitable<void> Reader::wait_ready() {
  auto core = owner_->core;
  while (!core->ready()) {
    // An error is a cancellation (return early, as documented) or the end (ready() holds).
    auto [ec] = co_await core->ready_bell().async_receive(kAwaitCode);
    if (ec) co_return;
  }
}

awaitable<Frame> Reader::next_frame() {
  auto core = owner_->core;
  for (;;) {
    if (auto frame = core->try_take()) co_return std::move(*frame);
    auto [ec] = co_await core->ready_bell().async_receive(kAwaitCode);
    if (ec && !core->ready()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<std::optional<Frame>> Reader::next_frame(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto core = owner_->core;
  const auto deadline = Clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto frame = core->try_take()) co_return frame;
    if (Clock::now() >= deadline) co_return std::nullopt;
    // Racing the doorbell loses at most a ring, never a frame: frames are taken only above.
    auto ring = wait_ready();
    auto expiry = timer.async_wait(kAwaitCode);
    co_await (std::move(ring) || std::move(expiry));
  }
}

}  // namespace rtc::ws
