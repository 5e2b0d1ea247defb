// DataChannel over webrtcbin's GstWebRTCDataChannel. Its signals come on webrtcbin's ":pc" thread,
// several with webrtcbin's lock held: they copy the message and post it to the connection's strand.
#include "core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  detail::post_to(link_of(data), [](Core& c) {
    if (auto cb = c.get(c.on_open); cb && *cb) (*cb)();
  });
}

void dc_on_close(GstWebRTCDataChannel*, gpointer data) {
  detail::post_to(link_of(data), [](Core& c) {
    c.closed = true;
    c.bell.try_send(boost::system::error_code{});
    if (auto cb = c.get(c.on_close); cb && *cb) (*cb)();
  });
}

void on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  detail::post_to(link_of(data), [why = std::string(error ? error->message : "unknown error")](Core& c) {
    detail::log(LogLevel::warn, "data channel \"" + c.label + "\": " + why);
  });
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  detail::post_to(link_of(data), [t = std::string(text ? text : "")](Core& c) mutable {
    if (auto cb = c.get(c.on_text); cb && *cb) (*cb)(std::move(t));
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
    if (auto cb = c.get(c.on_binary); cb && *cb) (*cb)(std::move(b));
  });
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  detail::post_to(link_of(data), [](Core& c) { c.bell.try_send(boost::system::error_code{}); });
}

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
      bell(strand, 1) {}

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
      detail::connect_signal(dc.get(), "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), l));
}

void DataChannel::Core::shutdown() {
  for (gulong h : handlers) g_signal_handler_disconnect(dc.get(), h);
  handlers.clear();
  closed = true;
  bell.try_send(boost::system::error_code{});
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
  if (!c.life->closed) slot = std::move(p);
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
// channel that is not open fails.
static void require_open(Core& c) {
  if (c.life->closed || c.closed) throw Error("data channel \"" + c.label + "\" is not open");
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(c.dc.get(), "ready-state", &s, nullptr);
  if (s != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) throw Error("data channel \"" + c.label + "\" is not open");
}

void DataChannel::send_text(std::string_view text) {
  check_size(text.size());
  if (std::memchr(text.data(), 0, text.size()))
    throw Error("a text message cannot hold a NUL byte on this data channel");
  const std::string copy(text);  // webrtcbin reads a NUL-terminated string
  std::shared_lock l(core_->life->mu);
  require_open(*core_);
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(core_->dc.get(), copy.c_str(), &raw)) {
    detail::GErrorPtr err(raw);
    throw Error("sending on data channel \"" + core_->label +
                "\" failed: " + (err ? err->message : "unknown error"));
  }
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
}

std::uint64_t DataChannel::buffered_amount() const {
  std::shared_lock l(core_->life->mu);
  if (core_->life->closed) return 0;
  guint64 n = 0;
  g_object_get(core_->dc.get(), "buffered-amount", &n, nullptr);
  return n;
}

asio::awaitable<void> DataChannel::wait_buffered_below(std::uint64_t low_mark) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto core = core_;
  for (;;) {
    {
      std::shared_lock l(core->life->mu);
      if (core->life->closed || core->closed) throw Error("data channel \"" + core->label + "\" is closed");
      // webrtcbin fires on-buffered-amount-low when the amount falls below the threshold.
      if (core->threshold.exchange(low_mark) != low_mark)
        g_object_set(core->dc.get(), "buffered-amount-low-threshold", guint64(low_mark), nullptr);
      guint64 n = 0;
      g_object_get(core->dc.get(), "buffered-amount", &n, nullptr);
      if (n < low_mark) co_return;
    }
    // The event may have fired between the read above and this wait, or been taken by another
    // waiter: the timer re-checks.
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    co_await (core->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

void DataChannel::close() {
  std::shared_lock l(core_->life->mu);
  if (core_->life->closed || core_->closed) return;
  gst_webrtc_data_channel_close(core_->dc.get());
}

}  // namespace rtc
