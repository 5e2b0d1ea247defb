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
#include <boost/asio/dispatch.hpp>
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

#include <sys/ioctl.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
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
// The most one read of a message piece takes in.
constexpr size_t kReadPiece = 64 * 1024;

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

// A Beast rate policy that limits nothing and notes when the socket last took bytes from a write:
// the send deadline counts from there, so a large frame going out slowly (a slow uplink) is not cut
// off as long as it moves.
class WriteProgress {
 public:
  Clock::time_point last_write() const { return last_write_; }
  uint64_t written() const { return written_; }  // bytes the socket has taken, all told

 private:
  friend class beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const { return kAll; }
  size_t available_write_bytes() const { return kAll; }
  void transfer_read_bytes(size_t) {}
  void transfer_write_bytes(size_t n) {
    if (n > 0) last_write_ = Clock::now();
    written_ += n;
  }
  void on_timer() {}

  Clock::time_point last_write_{};
  uint64_t written_ = 0;
};

// The TCP layer under both schemes: Beast's tcp_stream with the progress policy.
using TcpLayer = beast::basic_stream<tcp, asio::any_io_executor, WriteProgress>;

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

// The connection's time limits (ConnectOptions, zero or less meaning none).
struct Limits {
  Clock::duration send_timeout{};
  Clock::duration idle_timeout{};
};

// "20 s", or "300 ms" where whole seconds would misstate it.
inline std::string duration_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Strand strand, Limits limits)
      : strand_(strand),
        limits_(limits),
        ready_(strand, 1),
        space_(strand, 1),
        write_lock_(strand, 1),
        send_timer_(strand),
        idle_timer_(strand) {}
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

  // Writer::abort(): the Reader sees the end before this returns; the socket is closed on the
  // strand (at once when we are on it).
  void abort() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      queued_bytes_ = 0;
      ended_ = true;
    }
    ready_.close();
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (!self->broken_) self->broken_ = "connection aborted";
      self->shut();
    });
  }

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

  // Both halves are gone, or abort(): close the socket, which ends the reader task, and wake
  // everything that waits.
  void shut() {
    shut_ = true;
    close_socket();
    space_.close();
    write_lock_.close();
    end();
  }

  virtual void close_socket() = 0;

 protected:
  virtual awaitable<error_code> write(SendKind kind, const void* data, size_t size, uint16_t code) = 0;

  // Ends the connection from our side for `reason` (a time limit passed): sends fail with it from
  // now on and the reader reports it as its ReadError once its pending read has been aborted.
  void fail(std::string reason) {
    if (!broken_) broken_ = reason;
    if (!failed_) failed_ = std::move(reason);
    close_socket();
  }

  awaitable<std::optional<Failure>> send_on_strand(SendKind kind, const void* data, size_t size,
                                                   uint16_t code) {
    // The stream takes one write at a time: wait for the ones before (the channel wakes senders
    // in order).
    auto [locked] = co_await write_lock_.async_send(error_code(), kAwaitCode);
    if (locked) co_return Failure{broken_.value_or("connection closed")};
    std::optional<Failure> result;
    if (broken_) {
      result = Failure{*broken_};
    } else {
      if (kind == SendKind::close) local_close_ = true;
      // The deadline closes the socket, which completes the write (with an abort).
      const uint64_t number = ++sends_;
      if (limits_.send_timeout > Clock::duration::zero()) {
        send_moved_ = Clock::now();
        send_unsent_ = unsent_bytes();
        arm_send_deadline(number);
      }
      writing_ = true;
      error_code ec = co_await write(kind, data, size, code);
      writing_ = false;
      send_timer_.cancel();
      if (ec) {
        // Nothing cancels a send, so an abort means the stream had already closed or failed
        // (Beast reports that even for a frame that went out just before), or our deadline or
        // abort() closed it (broken_ then holds why).
        if (!broken_) broken_ = ec == asio::error::operation_aborted ? "connection closed" : describe(ec);
        result = Failure{*broken_};
      } else if (kind == SendKind::close) {
        broken_ = "connection closed";
      }
    }
    write_lock_.try_receive([](error_code) {});
    co_return result;
  }

  // When the socket last took bytes of a write (the stream's progress policy).
  virtual Clock::time_point last_write() const = 0;
  // The bytes the socket holds that the peer has not acknowledged yet.
  virtual size_t unsent_bytes() const = 0;
  // The bytes the socket has taken, all told (the handshakes' too).
  virtual uint64_t written() const = 0;

  // The deadline of send `number`: it fails once it has made no progress for the send timeout,
  // so a large frame on a slow uplink goes out whole while a peer that stops reading is given up.
  // Progress is the socket taking bytes of the frame, or the peer taking bytes out of the socket
  // (the kernel wakes a writer only once a third of its buffer is free, which on a slow uplink
  // takes seconds). Looked at four times per timeout. The handler runs on the strand and checks
  // the send's number, so a late expiry of an earlier send's wait does nothing.
  void arm_send_deadline(uint64_t number) {
    send_timer_.expires_after(
        std::max<Clock::duration>(limits_.send_timeout / 4, std::chrono::milliseconds(1)));
    send_timer_.async_wait([self = shared_from_this(), number](error_code e) {
      if (e || self->sends_ != number || !self->writing_) return;
      const auto now = Clock::now();
      const size_t unsent = self->unsent_bytes();
      if (unsent < self->send_unsent_) self->send_moved_ = now;
      self->send_unsent_ = unsent;
      self->send_moved_ = std::max(self->send_moved_, self->last_write());
      if (now - self->send_moved_ >= self->limits_.send_timeout)
        self->fail("send timed out after " + duration_text(self->limits_.send_timeout));
      else
        self->arm_send_deadline(number);
    });
  }

  // Waits until the queue has room; false once the connection is being shut. The idle clock
  // stands still meanwhile: the silence is ours, not the peer's.
  awaitable<bool> wait_room() {
    for (;;) {
      if (shut_) co_return false;
      {
        std::lock_guard lock(mutex_);
        if (queue_.size() < kQueueFrames && queued_bytes_ < kQueueBytes) break;
      }
      held_ = true;
      auto [ec] = co_await space_.async_receive(kAwaitCode);
      held_ = false;
      last_input_ = Clock::now();
      if (ec) co_return false;
    }
    co_return !shut_;
  }

  void push(Frame frame, Queued how) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;  // abort() dropped the queue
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
    idle_timer_.cancel();
  }

  // The reader task's last step: report why reading stopped, unless a close frame already did.
  void end_reading(const error_code& ec, const websocket::close_reason& reason) {
    if (!broken_) broken_ = "connection closed";
    if (!saw_close_ && !shut_) {
      if (failed_) {
        push(ReadError{*failed_}, Queued::terminal);
      } else if (ec == websocket::error::closed || (local_close_ && ec == asio::error::operation_aborted)) {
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

  // Keep-alive (RFC 6455 section 5.5.2: a ping may serve as a keepalive): a ping after half the
  // idle limit without an incoming frame, the end after all of it. Runs until the connection ends.
  //
  // The limit counts from our ping's reaching the peer, not from its being queued: behind a large
  // frame on a slow uplink (one frame at a time, and a ping cannot go inside one) it leaves only
  // once that frame is out, and then waits behind what the socket still holds; the peer cannot
  // answer before it has taken all that. Dead, then, is no frame received for the whole limit,
  // with our ping in the peer's hands for half of it unanswered. (A send that does not move at
  // all fails on its own deadline, and so does this wait: a peer that stops taking bytes.)
  static awaitable<void> keep_alive(std::shared_ptr<Core> self) {
    const Clock::duration idle = self->limits_.idle_timeout;
    const Clock::duration ping_after = idle / 2;
    for (;;) {
      if (self->shut_ || self->failed_ || self->ended_now()) co_return;
      const auto now = Clock::now();
      if (self->held_) self->last_input_ = now;
      const auto silent = now - self->last_input_;
      const bool pinged = self->pinged_at_ >= self->last_input_;
      const bool ping_out = pinged && self->ping_written_ >= self->pinged_at_;
      const uint64_t acked = self->written() - self->unsent_bytes();
      if (acked > self->acked_) {
        self->acked_ = acked;
        self->acked_moved_ = now;
      }
      if (ping_out && self->ping_delivered_ < self->ping_written_ && acked >= self->ping_mark_)
        self->ping_delivered_ = now;
      const bool delivered = ping_out && self->ping_delivered_ >= self->ping_written_;
      // Still on its way: as long as the peer keeps taking our bytes.
      const bool stuck =
          ping_out && !delivered && now - std::max(self->acked_moved_, self->ping_written_) >= ping_after;
      if (silent >= idle && (!pinged || stuck || (delivered && now - self->ping_delivered_ >= ping_after))) {
        self->fail("no frame received for " + duration_text(idle));
        co_return;
      }
      // Control frames may come between the fragments of a message (RFC 6455 section 5.4) and
      // count as life, so a message sent a fragment at a time has a limit of its own. (Without
      // them the rule above is the one that ends the connection.)
      if (self->in_message_ && silent < idle && now - self->message_start_ >= idle) {
        self->fail("incoming message not complete after " + duration_text(idle));
        co_return;
      }
      if (silent >= ping_after && !pinged) {
        self->pinged_at_ = now;
        // Spawned, so that a ping stuck behind a stalled send does not hold up the idle check.
        asio::co_spawn(self->strand_, ping(self), asio::detached);
        continue;
      }
      Clock::time_point wake = self->last_input_ + ping_after;
      if (delivered)
        wake = std::max(self->last_input_ + idle, self->ping_delivered_ + ping_after);
      else if (ping_out)
        wake = now + std::max<Clock::duration>(idle / 16, std::chrono::milliseconds(1));  // through yet?
      else if (pinged)
        wake = Clock::time_point::max();  // ping() rings once the socket took it
      if (self->in_message_ && self->message_start_ + idle > now)
        wake = std::min(wake, self->message_start_ + idle);
      self->idle_timer_.expires_at(wake);
      (void)co_await self->idle_timer_.async_wait(kAwaitCode);
      // Cancelled: the connection ended (looked at above), or ping() rang.
    }
  }

  // Our keep-alive ping; notes when the socket took it and wakes the keep-alive.
  static awaitable<void> ping(std::shared_ptr<Core> self) {
    static constexpr char kNoPayload[] = "";
    auto failure = co_await self->send_on_strand(SendKind::ping, kNoPayload, 0, 0);
    if (!failure) {
      self->ping_written_ = Clock::now();
      self->ping_mark_ = self->written();
    }
    self->idle_timer_.cancel();
  }

  bool ended_now() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  Strand strand_;
  Limits limits_;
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
  std::optional<std::string> failed_;  // why we ended the connection ourselves (a time limit)
  uint64_t sends_ = 0;                 // sends started so far (the current one's number)
  bool writing_ = false;               // a frame is going out
  Clock::time_point send_moved_{};     // when the current send last made progress
  size_t send_unsent_ = 0;             // unsent_bytes() when last looked at
  asio::steady_timer send_timer_;
  asio::steady_timer idle_timer_;
  // When the last complete frame arrived (a message, or a control frame). Pieces of a message do
  // not count: a server that trickles a frame byte by byte is as dead as a silent one.
  Clock::time_point last_input_ = Clock::now();
  bool in_message_ = false;             // part of a message has arrived, not all of it yet
  Clock::time_point message_start_{};   // when its first piece arrived
  Clock::time_point pinged_at_{};       // when our last keep-alive ping was queued
  Clock::time_point ping_written_{};    // when the socket took it
  uint64_t ping_mark_ = 0;              // written() once it had: the peer has it once it took that much
  Clock::time_point ping_delivered_{};  // when the peer was first seen to have it
  uint64_t acked_ = 0;                  // the bytes the peer had taken when last looked at
  Clock::time_point acked_moved_{};     // when that figure last grew
  bool held_ = false;                   // the reader task waits for room in the queue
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

using detail::Limits;
using detail::Queued;
using detail::SendKind;

namespace {

// One run of connect(), shared with the caller's cancellation handler. Strand only.
class Attempt {
 public:
  bool cancelled = false;

  // What a cancellation must do for the step now pending (null: nothing to stop).
  void watch(std::function<void()> stop) { stop_ = std::move(stop); }
  void cancel() {
    if (cancelled || finished_) return;
    cancelled = true;
    if (auto stop = std::move(stop_)) stop();
  }
  // connect() is over: nothing is pending any more.
  void finish() {
    finished_ = true;
    stop_ = nullptr;
  }
  Failure failure() const { return Failure{"connect cancelled"}; }

 private:
  std::function<void()> stop_;
  bool finished_ = false;
};

// The connection over one stream type: plain TCP or TLS over TCP.
template <class Next>
class StreamCore final : public detail::Core {
 public:
  using Ws = websocket::stream<Next>;

  // `tls_ctx` is null for ws://; it outlives the stream.
  StreamCore(Strand strand, Limits limits, std::shared_ptr<ssl::context> tls_ctx)
      : Core(strand, limits), tls_ctx_(std::move(tls_ctx)), ws_(make_stream(strand, tls_ctx_.get())) {}

  Ws& ws() { return *ws_; }

  void start_reader() override {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control(kind, std::string(payload.data(), payload.size()));
    });
    auto self = std::static_pointer_cast<StreamCore>(shared_from_this());
    last_input_ = Clock::now();
    if (limits_.idle_timeout > Clock::duration::zero()) {
      auto watch = keep_alive(self);
      asio::co_spawn(strand_, std::move(watch), asio::detached);
    }
    auto loop = read_loop(std::move(self));
    asio::co_spawn(strand_, std::move(loop), asio::detached);
  }

 private:
  static std::unique_ptr<Ws> make_stream(const Strand& strand, ssl::context* ctx) {
    if constexpr (std::is_same_v<Next, TcpLayer>)
      return std::make_unique<Ws>(strand);
    else
      return std::make_unique<Ws>(strand, *ctx);
  }

  // Reads a message piece by piece (as async_read does), so that the keep-alive sees when a
  // message began; only a complete one counts as life (see last_input_).
  static awaitable<void> read_loop(std::shared_ptr<StreamCore> self) {
    beast::flat_buffer buf;
    for (;;) {
      if (!co_await self->wait_room()) break;
      for (;;) {
        auto [ec, n] = co_await self->ws_->async_read_some(buf, kReadPiece, kAwaitCode);
        if (ec) {
          self->end_reading(ec, self->ws_->reason());
          co_return;
        }
        if (!self->in_message_) {
          self->in_message_ = true;
          self->message_start_ = Clock::now();
        }
        if (self->ws_->is_message_done()) break;
      }
      self->in_message_ = false;
      self->last_input_ = Clock::now();
      const size_t n = buf.size();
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
    last_input_ = Clock::now();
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

  void close_socket() final {
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  Clock::time_point last_write() const final {
    return beast::get_lowest_layer(*ws_).rate_policy().last_write();
  }
  uint64_t written() const final { return beast::get_lowest_layer(*ws_).rate_policy().written(); }

  size_t unsent_bytes() const final {
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    int n = 0;
    if (!socket.is_open() || ioctl(socket.native_handle(), TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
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
                              bool numeric_host, Clock::time_point deadline, Limits limits,
                              std::shared_ptr<Attempt> attempt) {
  std::shared_ptr<ssl::context> tls_ctx;
  if constexpr (!std::is_same_v<Next, TcpLayer>) {
    std::optional<Failure> failure;
    tls_ctx = make_tls_context(failure);
    if (!tls_ctx) co_return std::move(*failure);
  }
  auto core = std::make_shared<StreamCore<Next>>(strand, limits, tls_ctx);
  auto& ws = core->ws();
  auto& lowest = beast::get_lowest_layer(ws);
  // A cancellation of connect() closes this socket, which ends whichever step is pending.
  attempt->watch([c = std::shared_ptr<detail::Core>(core)] { c->close_socket(); });
  if (attempt->cancelled) co_return attempt->failure();

  lowest.expires_at(deadline);
  auto [connected, endpoint] = co_await lowest.async_connect(endpoints, kAwaitCode);
  if (attempt->cancelled) co_return attempt->failure();
  if (connected) co_return Failure{"cannot connect to " + t.display + ": " + describe(connected)};

  if constexpr (!std::is_same_v<Next, TcpLayer>) {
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
    if (attempt->cancelled) co_return attempt->failure();
    if (shaken)
      co_return Failure{"TLS handshake with " + t.display +
                        " failed: " + describe(shaken, tls.native_handle())};
  }

  ws.read_message_max(kMaxMessageSize);
  ws.auto_fragment(false);  // one frame per message
  ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::response_type response;
  auto [upgraded] = co_await ws.async_handshake(response, t.host_header, t.target, kAwaitCode);
  if (attempt->cancelled) co_return attempt->failure();
  attempt->watch(nullptr);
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
  // Our own keep-alive and send deadlines replace Beast's idle timeout (see Core::keep_alive).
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
awaitable<std::optional<ConnectResult>> connect_steps(Strand strand, std::string url, ConnectOptions options,
                                                      std::shared_ptr<Attempt> attempt) {
  if (attempt->cancelled) co_return attempt->failure();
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
  attempt->watch([&resolver] { resolver.cancel(); });
  auto flags = numeric_host ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto [resolved, endpoints] = co_await resolver.async_resolve(t.host, t.port, flags, kAwaitCode);
  guard.cancel();
  attempt->watch(nullptr);
  if (attempt->cancelled) co_return attempt->failure();
  if (resolved) {
    if (Clock::now() >= deadline) co_return Failure{"cannot resolve " + t.host + ": timed out"};
    co_return Failure{"cannot resolve " + t.host + ": " + describe(resolved)};
  }
  const Limits limits{options.send_timeout, options.idle_timeout};
  if (t.tls)
    co_return co_await open<beast::ssl_stream<TcpLayer>>(strand, t, endpoints, numeric_host, deadline, limits,
                                                         attempt);
  co_return co_await open<TcpLayer>(strand, t, endpoints, numeric_host, deadline, limits, attempt);
}

awaitable<std::optional<ConnectResult>> connect_on_strand(Strand strand, std::string url,
                                                          ConnectOptions options,
                                                          std::shared_ptr<Attempt> attempt) {
  auto result = co_await connect_steps(strand, std::move(url), options, attempt);
  attempt->finish();
  co_return result;
}

// The caller's cancellation, installed in its slot: ends the attempt on the strand. It is left in
// the slot after connect() completed (clearing it from the strand would race the caller's thread);
// by then the attempt is over and it does nothing.
class CancelAttempt {
 public:
  CancelAttempt(Strand strand, std::shared_ptr<Attempt> attempt)
      : strand_(std::move(strand)), attempt_(std::move(attempt)) {}
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    asio::dispatch(strand_, [a = attempt_] { a->cancel(); });
  }

 private:
  Strand strand_;
  std::shared_ptr<Attempt> attempt_;
};

using ConnectSignature = void(std::exception_ptr, std::optional<ConnectResult>);

awaitable<ConnectResult> connect_coro(std::string url, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto attempt = std::make_shared<Attempt>();
  // co_spawn would pass the cancellation into the coroutine, where Beast's composed operations
  // may not act on it; the attempt closes the socket instead, which every step notices.
  auto initiate = [strand, attempt, url = std::move(url), options](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelAttempt>(strand, attempt);
    auto op = connect_on_strand(strand, std::move(url), options, attempt);
    asio::co_spawn(strand, std::move(op),
                   asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, ConnectSignature>(
      std::move(initiate), asio::use_awaitable);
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

void Writer::abort() {
  if (owner_) owner_->core->abort();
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
  auto core = owner_->core;
  const auto deadline = Clock::now() + timeout;
  // The timer rings the reader's doorbell rather than racing the receive (awaitable operators'
  // ||): the bell is rung from the connection's strand, and a cancellation emitted on this
  // coroutine's thread while another thread completes the receive would be a data race on the
  // receive's cancellation slot. A ring left over from the timer only costs another look at the
  // queue. (The handler holds the core only; leaving the scope cancels it.)
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  bool armed = false;
  for (;;) {
    if (auto frame = core->try_take()) co_return frame;
    if (Clock::now() >= deadline) co_return std::nullopt;
    if (!armed) {
      armed = true;
      timer.async_wait([core](error_code e) {
        if (!e) core->ready_bell().try_send(error_code());
      });
    }
    auto [ec] = co_await core->ready_bell().async_receive(kAwaitCode);
    if (ec && !core->ready()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace rtc::ws
