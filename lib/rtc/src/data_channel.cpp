// DataChannel over webrtcbin's GstWebRTCDataChannel. Its signals come on webrtcbin's ":pc" thread,
// several with webrtcbin's lock held: they copy the message and post it to the connection's strand.
#include "core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace rtc {
namespace asio = boost::asio;
using Core = DataChannel::Core;

namespace {

Core::Link& link_of(gpointer data) {
  return *static_cast<Core::Link*>(data);
}

void dc_on_open(GstWebRTCDataChannel*, gpointer data) {
  detail::post_to(link_of(data), [](Core& c) { detail::run_callback(*c.life, c.get(c.on_open)); });
}

void dc_on_close(GstWebRTCDataChannel*, gpointer data) {
  detail::post_to(link_of(data), [](Core& c) { c.end(); });
}

// Besides the bump of the shared epoch (on_ready_state_notify): the state is read on the strand.
void dc_on_ready_state(GObject*, GParamSpec*, gpointer data) {
  detail::post_to(link_of(data), [](Core& c) { c.check_ready_state(); });
}

void on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  detail::post_to(link_of(data), [why = std::string(error ? error->message : "unknown error")](Core& c) {
    detail::log(LogLevel::warn, "data channel \"" + c.label + "\": " + why);
  });
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  detail::post_to(link_of(data), [t = std::string(text ? text : "")](Core& c) mutable {
    detail::run_callback(*c.life, c.get(c.on_text), std::move(t));
  });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  std::vector<std::uint8_t> copy;
  if (bytes) {
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    if (p) copy.assign(p, p + n);
  }
  detail::post_to(link_of(data), [b = std::move(copy)](Core& c) mutable {
    detail::run_callback(*c.life, c.get(c.on_binary), std::move(b));
  });
}

// These two run on webrtcbin's thread with its locks held and touch only the shared signals: an
// atomic, and a channel whose try_send posts the waiting coroutine's completion to its executor
// (one hop instead of two: no task on the strand just to ring the bell).
Core::Signals& signals_of(gpointer data) {
  return **static_cast<std::shared_ptr<Core::Signals>*>(data);
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  auto& signals = signals_of(data);
  detail::guarded(*signals.life, [&] { signals.bell.try_send(boost::system::error_code{}); });
}

void on_ready_state_notify(GObject*, GParamSpec*, gpointer data) {
  signals_of(data).state_epoch.fetch_add(1, std::memory_order_acq_rel);
}

gulong connect_to_signals(gpointer instance, const char* signal, GCallback cb,
                          const std::shared_ptr<Core::Signals>& signals) {
  return g_signal_connect_data(
      instance, signal, cb, new std::shared_ptr<Core::Signals>(signals),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core::Signals>*>(data); },
      GConnectFlags(0));
}

// buffered_amount() reads webrtcbin's property again once this much was queued since the last
// reading: the estimate is then at most this much (plus what webrtcbin drained meanwhile) above
// the real amount, while a sender pays one property read (webrtcbin's channel lock, which its
// streaming thread takes for every buffer) per some fifteen messages of 4 KiB, not per message.
constexpr std::uint64_t kBufferedRefreshStep = 64 << 10;

// wait_buffered_below is woken by the buffered-amount-low event; this re-check only guards
// against an event that never comes (another waiter moved the threshold meanwhile).
constexpr auto kLowEventFallback = std::chrono::milliseconds(100);

void check_size(std::size_t n) {
  if (n > max_message_size)
    throw Error("message of " + std::to_string(n) + " bytes exceeds the data-channel limit of " +
                std::to_string(max_message_size) + " bytes");
}

}  // namespace

DataChannel::Core::Core(GstWebRTCDataChannel* channel, std::shared_ptr<detail::Life> l, detail::Strand s,
                        std::string lbl)
    : dc(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
      life(std::move(l)),
      strand(std::move(s)),
      label(std::move(lbl)),
      signals(std::make_shared<Signals>(strand, life)) {}

DataChannel::Core::~Core() {
  for (gulong h : handlers) g_signal_handler_disconnect(dc.get(), h);
}

void DataChannel::Core::connect_signals() {
  const Link l{weak_from_this(), strand, life};
  handlers.push_back(detail::connect_signal(dc.get(), "on-open", G_CALLBACK(dc_on_open), l));
  handlers.push_back(detail::connect_signal(dc.get(), "on-close", G_CALLBACK(dc_on_close), l));
  handlers.push_back(detail::connect_signal(dc.get(), "on-error", G_CALLBACK(on_error), l));
  handlers.push_back(detail::connect_signal(dc.get(), "on-message-string", G_CALLBACK(on_message_string), l));
  handlers.push_back(detail::connect_signal(dc.get(), "on-message-data", G_CALLBACK(on_message_data), l));
  handlers.push_back(
      connect_to_signals(dc.get(), "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), signals));
  handlers.push_back(
      connect_to_signals(dc.get(), "notify::ready-state", G_CALLBACK(on_ready_state_notify), signals));
  handlers.push_back(
      detail::connect_signal(dc.get(), "notify::ready-state", G_CALLBACK(dc_on_ready_state), l));
}

void DataChannel::Core::end() {
  closed = true;
  signals->bell.try_send(boost::system::error_code{});
  if (close_reported.exchange(true)) return;
  detail::run_callback(*life, get(on_close));
  // Nothing more is delivered on an ended channel: its callbacks go now rather than with the
  // connection, so that what they hold (the owner's handle of this very channel, typically) is
  // freed when the channel closes, not when its page leaves.
  drop_callbacks();
}

void DataChannel::Core::check_ready_state() {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  {
    std::shared_lock l(life->mu);
    if (life->closed) return;
    g_object_get(dc.get(), "ready-state", &s, nullptr);
  }
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    end();
  } else if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) {
    closed = true;
    signals->bell.try_send(boost::system::error_code{});
  }
}

std::uint64_t DataChannel::Core::read_buffered() {
  // queued_total is taken before the read: a send in between is then counted twice (in the
  // reading and in the bytes queued since), an over-estimate, never an under-estimate.
  const std::uint64_t queued = queued_total.load(std::memory_order_acquire);
  guint64 n = 0;
  g_object_get(dc.get(), "buffered-amount", &n, nullptr);
  std::lock_guard l(reading_mu);
  if (queued >= reading_queued) {  // a concurrent reader may have stored a newer one
    reading = n;
    reading_queued = queued;
  }
  return n;
}

std::uint64_t DataChannel::Core::handed_on() {
  std::lock_guard l(reading_mu);
  return reading_queued > reading ? reading_queued - reading : 0;
}

void DataChannel::Core::shutdown() {
  for (gulong h : handlers) g_signal_handler_disconnect(dc.get(), h);
  handlers.clear();
  closed = true;
  signals->bell.try_send(boost::system::error_code{});
  drop_callbacks();
}

void DataChannel::Core::drop_callbacks() {
  std::shared_ptr<const void> dropped[4];
  std::lock_guard l(mu);
  dropped[0] = std::move(on_open);
  dropped[1] = std::move(on_close);
  dropped[2] = std::move(on_text);
  dropped[3] = std::move(on_binary);
  // Callbacks die after the lock is released (declared before it), so whatever they captured may
  // call back into this channel from its destructor.
}

DataChannel::DataChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
  return core_->label;
}

bool DataChannel::is_open() const {
  std::shared_lock l(core_->life->mu);
  if (core_->life->closed || core_->closed) return false;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(core_->dc.get(), "ready-state", &s, nullptr);
  return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

template <class Fn>
static void set_slot(Core& c, std::shared_ptr<const Fn>& slot, Fn fn) {
  auto p = std::make_shared<const Fn>(std::move(fn));
  std::lock_guard l(c.mu);
  if (!c.life->closed && !c.close_reported) slot = std::move(p);
}

void DataChannel::on_open(std::function<void()> cb) {
  set_slot(*core_, core_->on_open, std::move(cb));
}
void DataChannel::on_close(std::function<void()> cb) {
  set_slot(*core_, core_->on_close, std::move(cb));
}
void DataChannel::on_text(std::function<void(std::string)> cb) {
  set_slot(*core_, core_->on_text, std::move(cb));
}
void DataChannel::on_binary(std::function<void(std::vector<std::uint8_t>)> cb) {
  set_slot(*core_, core_->on_binary, std::move(cb));
}

// Both sends check ready-state first: webrtcbin 1.22 leaks the message's buffer when a send on a
// channel that is not open fails. The reading is kept until notify::ready-state reports a change,
// so a stream of sends reads the property once, not once per message.
static void require_open(Core& c) {
  if (c.life->closed || c.closed) throw Error("data channel \"" + c.label + "\" is not open");
  const unsigned epoch = c.signals->state_epoch.load(std::memory_order_acquire);
  if (c.open_epoch.load(std::memory_order_acquire) != epoch || !c.open_cached.load()) {
    // The epoch is taken before the read: a change after it makes the next send read again.
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(c.dc.get(), "ready-state", &s, nullptr);
    c.open_cached = s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    c.open_epoch.store(epoch, std::memory_order_release);
    if (s != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) throw Error("data channel \"" + c.label + "\" is not open");
  }
}

void DataChannel::send_text(std::string_view text) {
  check_size(text.size());
  if (std::memchr(text.data(), 0, text.size()))
    throw Error("a text message cannot hold a NUL byte on this data channel");
  // webrtcbin reads a NUL-terminated string (and copies it): a per-thread scratch buffer saves
  // an allocation per message.
  thread_local std::string scratch;
  scratch.assign(text);
  std::shared_lock l(core_->life->mu);
  require_open(*core_);
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(core_->dc.get(), scratch.c_str(), &raw)) {
    detail::GErrorPtr err(raw);
    throw Error("sending on data channel \"" + core_->label +
                "\" failed: " + (err ? err->message : "unknown error"));
  }
  core_->queued_total.fetch_add(text.size(), std::memory_order_acq_rel);
}

void DataChannel::send_binary(std::span<const std::uint8_t> data) {
  check_size(data.size());
  std::shared_lock l(core_->life->mu);
  require_open(*core_);
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* raw = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(core_->dc.get(), bytes, &raw);
  g_bytes_unref(bytes);
  if (!ok) {
    detail::GErrorPtr err(raw);
    throw Error("sending on data channel \"" + core_->label +
                "\" failed: " + (err ? err->message : "unknown error"));
  }
  core_->queued_total.fetch_add(data.size(), std::memory_order_acq_rel);
}

std::uint64_t DataChannel::buffered_amount() const {
  std::shared_lock l(core_->life->mu);
  if (core_->life->closed || core_->closed) return 0;
  const std::uint64_t queued = core_->queued_total.load(std::memory_order_acquire);
  {
    std::lock_guard r(core_->reading_mu);
    const std::uint64_t since = queued - core_->reading_queued;
    if (since < kBufferedRefreshStep) return core_->reading + since;
  }
  return core_->read_buffered();
}

asio::awaitable<void> DataChannel::wait_buffered_below(std::uint64_t low_mark,
                                                       std::chrono::milliseconds stall_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto core = core_;
  // webrtcbin fires on-buffered-amount-low when its amount drops to the threshold or below; one
  // under the mark makes that "below the mark" (0: empty).
  const std::uint64_t threshold = low_mark > 0 ? low_mark - 1 : 0;
  // Progress is what webrtcbin has handed on to SCTP (queued minus buffered), not the amount
  // itself, so that sends made meanwhile by another task do not hide a stall. A peer that stops
  // acknowledging (RFC 9260 section 6.2) stops it once usrsctp's send buffer is full; webrtcbin
  // 1.22 reports the association's failure only minutes later, and the channel never as closed.
  std::uint64_t best_sent = 0;
  auto progress_at = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    {
      std::shared_lock l(core->life->mu);
      if (core->life->closed || core->closed) throw Error("data channel \"" + core->label + "\" is closed");
      // Set before the reading: a drop below it after the reading then rings the bell.
      if (core->threshold.exchange(threshold) != threshold)
        g_object_set(core->dc.get(), "buffered-amount-low-threshold", guint64(threshold), nullptr);
      if (core->read_buffered() <= threshold) {
        core->stalled = false;
        co_return;
      }
      const std::uint64_t sent = core->handed_on();
      const bool known_stall = core->stalled && sent <= core->stalled_sent;
      const auto now = std::chrono::steady_clock::now();
      if (first || sent > best_sent) {
        best_sent = sent;
        progress_at = now;
      }
      if (known_stall || now - progress_at >= stall_limit) {
        core->stalled_sent = sent;
        core->stalled = true;
        throw Error("data channel \"" + core->label + "\" is stalled, nothing sent for at least " +
                    std::to_string(stall_limit.count()) + " ms: the peer stopped reading");
      }
      core->stalled = false;
    }
    // The fallback rings the bell rather than racing the receive (awaitable_operators' ||):
    // the bell is also rung from webrtcbin's thread, and a cancellation emitted on our thread
    // while another thread completes the receive is a data race on its cancellation slot. A
    // ring left over (from the timer or an earlier wait) only costs one more reading.
    // (The handler holds only the signals; leaving the scope cancels it.)
    asio::steady_timer timer(ex, kLowEventFallback);
    timer.async_wait([signals = core->signals](boost::system::error_code ec) {
      if (!ec) signals->bell.try_send(boost::system::error_code{});
    });
    co_await core->signals->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void DataChannel::close() {
  {
    std::shared_lock l(core_->life->mu);
    if (core_->life->closed || core_->closed.exchange(true)) return;
    gst_webrtc_data_channel_close(core_->dc.get());
  }
  // Sends and waits fail from now on; on_close follows on the strand, whether or not webrtcbin
  // ever gets the closing through (a peer that is gone never answers it).
  core_->signals->bell.try_send(boost::system::error_code{});
  detail::post_to(Core::Link{core_->weak_from_this(), core_->strand, core_->life}, [](Core& c) { c.end(); });
}

}  // namespace rtc
