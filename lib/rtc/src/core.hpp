// Internals shared by api.cpp, peer_connection.cpp and data_channel.cpp: RAII owners of GLib and
// GStreamer handles, the link between a GStreamer signal handler and our objects, and the cores
// behind the public PeerConnection and DataChannel handles.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <rtc/webrtc.hpp>

#include "text.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace rtc::detail {

// ---- RAII owners ----

struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// ---- process-wide set-up (api.cpp) ----

// gst_init once per process, log redirection installed first. Throws Error when GStreamer or
// webrtcbin is unusable.
void ensure_initialised();
// A line of this layer itself (target "webrtc").
void log(LogLevel level, std::string_view text);

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Whether webrtcbin of one connection still runs; shared by the connection and its channels.
// Calls into webrtcbin or a channel hold `mu` shared and check `closed`; closing holds it
// exclusively, so no call overlaps the shutdown. GStreamer-thread handlers read only the atomic:
// taking `mu` there would deadlock against a close waiting for that thread.
//
// Every user callback runs holding `callbacks` and only while `closed` is false; close() takes it
// after stopping webrtcbin, so once close() returned no callback runs and none is still running
// on another thread. Recursive: a callback may close its own connection.
//
// GStreamer threads reach our executor only through `guarded` (post_to, the channels' bells):
// close() sets `closed` and then waits until no thread is inside one, so once close() returned
// no GStreamer thread posts to the executor any more, even while the pipeline is still being
// stopped on the teardown thread (or was left there, stuck).
//
// `ended`: the connection ended on the remote side or failed (reported `closed` or `failed`).
// What its elements report after that is a consequence of the end, not news.
//
// `ops`: the webrtcbin operations still waiting for an answer. close() abandons them (their
// coroutines fail at once): webrtcbin drops their promises only when it stops, which a stuck
// pipeline never does.
struct PendingOp {
  virtual void abandon() = 0;

 protected:
  ~PendingOp() = default;
};

struct Life {
  std::shared_mutex mu;
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};
  std::atomic<unsigned> posting{0};
  std::recursive_mutex callbacks;
  std::mutex ops_mu;
  std::unordered_set<PendingOp*> ops;
};

// Runs `fn` (which must only post or ring, never block) unless the connection closed; see Life.
template <class Fn>
void guarded(Life& life, Fn&& fn) {
  life.posting.fetch_add(1, std::memory_order_seq_cst);
  if (!life.closed.load(std::memory_order_seq_cst)) fn();
  life.posting.fetch_sub(1, std::memory_order_release);
}

// Runs the user callback in `slot` (a copy taken under its owner's lock) unless the connection
// closed: see Life.
template <class Fn, class... Args>
void run_callback(Life& life, const std::shared_ptr<const Fn>& slot, Args&&... args) {
  std::lock_guard l(life.callbacks);
  if (life.closed || !slot || !*slot) return;
  (*slot)(std::forward<Args>(args)...);
}

// The user data of every GStreamer signal handler we connect: a weak reference (the last strong
// one must never be dropped on a GStreamer thread: that would shut webrtcbin down from its own
// thread) and the strand the handler posts to. Freed by GLib when the handler is disconnected.
template <class Core>
struct Link {
  std::weak_ptr<Core> core;
  Strand strand;
  std::shared_ptr<Life> life;
};

template <class Core>
gulong connect_signal(gpointer instance, const char* signal, GCallback cb, const Link<Core>& link) {
  return g_signal_connect_data(
      instance, signal, cb, new Link<Core>(link),
      [](gpointer data, GClosure*) { delete static_cast<Link<Core>*>(data); }, GConnectFlags(0));
}

// Posts `fn(core)` to the link's strand unless the connection closed; `fn` runs only while the
// core is still alive.
template <class Core, class Fn>
void post_to(const Link<Core>& link, Fn fn) {
  guarded(*link.life, [&] {
    boost::asio::post(link.strand, [w = link.core, fn = std::move(fn)]() mutable {
      if (auto c = w.lock()) fn(*c);
    });
  });
}

// m-line facts we need from a description: its mid and its ICE username fragment.
struct MediaLine {
  std::string mid;
  std::string ufrag;
};
std::vector<MediaLine> media_lines(const GstSDPMessage* sdp);

// An ICE server URL with its host resolved to an IPv4 address.
struct ResolvedServer {
  IceUrl url;
  std::string address;
  std::string username;
  std::string credential;
};

// Stopping pipelines (peer_connection.cpp). close() hands its pipeline to one long-lived teardown
// thread and returns: a state change can wait for ever on a streaming thread that is stuck (usrsctp
// deadlocks its timer thread against its receive thread when an association is lost mid-input),
// and nothing of the caller's may wait on that. A pipeline that does not stop within
// `kStopLimit` is logged and left (its threads and memory stay) and the queue goes on.
inline constexpr std::chrono::seconds kStopLimit{5};
void stop_later(GstPtr<GstElement> pipeline, GstPtr<GstElement> webrtc);
// Waits until every pipeline handed over so far has stopped or was left (each within
// kStopLimit) and tells how many are left, not stopped.
unsigned settle_teardowns();

// Builds webrtcbin for one connection and starts it (peer_connection.cpp).
std::shared_ptr<PeerConnection> build_peer_connection(Strand strand,
                                                      const std::vector<std::string>& local_addresses,
                                                      const ApiOptions& options,
                                                      const std::vector<ResolvedServer>& servers,
                                                      IceTransportPolicy policy);

}  // namespace rtc::detail

namespace rtc {

struct DataChannel::Core : std::enable_shared_from_this<DataChannel::Core> {
  using Link = detail::Link<Core>;

  // What webrtcbin's threads may touch directly: an atomic and a thread-safe channel, never our
  // state. Shared with the handlers that ring it, so it outlives a core that dies first.
  struct Signals {
    Signals(detail::Strand& strand, std::shared_ptr<detail::Life> l) : life(std::move(l)), bell(strand, 1) {}
    // Rung from webrtcbin's threads only through detail::guarded on this.
    std::shared_ptr<detail::Life> life;
    // Bumped on every notify::ready-state: the cached open state is stale.
    std::atomic<unsigned> state_epoch{0};
    // Rung by the buffered-amount-low event (from webrtcbin's thread: try_send only posts the
    // waiter's completion) and by closing; wait_buffered_below waits on it.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  };

  // Takes a reference of `dc`. `label` may be empty for a channel opened by the remote side: it
  // is read on the strand before the channel is handed out.
  Core(GstWebRTCDataChannel* dc, std::shared_ptr<detail::Life> life, detail::Strand strand,
       std::string label);
  ~Core();

  // Connects webrtcbin's channel signals. Safe on webrtcbin's thread (inside on-data-channel,
  // where it must happen so that no message after the open is missed).
  void connect_signals();
  // The connection is closing (webrtcbin already stopped): disconnect, mark closed, drop the
  // callbacks and wake waiters.
  void shutdown();
  // Drops the callbacks, outside the lock.
  void drop_callbacks();
  // On the strand: the channel or its whole connection ended (closed by either side, the peer
  // gone): mark closed, wake waiters, and run on_close (once, however many ways the end shows).
  void end();
  // On the strand, after notify::ready-state: closing fails sends and waits, closed ends.
  void check_ready_state();

  // Reads webrtcbin's buffered-amount and makes it the base of the estimate. Caller holds
  // life->mu shared and has checked that the connection is not closed.
  std::uint64_t read_buffered();
  // Bytes webrtcbin has handed on to SCTP as of the last reading (never more than the truth).
  std::uint64_t handed_on();

  template <class Fn>
  std::shared_ptr<const Fn> get(const std::shared_ptr<const Fn>& slot) {
    std::lock_guard l(mu);
    return slot;
  }

  detail::GObjectPtr<GstWebRTCDataChannel> dc;
  std::shared_ptr<detail::Life> life;
  detail::Strand strand;
  std::string label;
  std::vector<gulong> handlers;
  std::atomic<bool> closed{false};
  std::atomic<bool> close_reported{false};
  std::atomic<std::uint64_t> threshold{~std::uint64_t(0)};
  std::shared_ptr<Signals> signals;

  // Open state as last read from ready-state, valid while `signals->state_epoch` still equals
  // `open_epoch` (a send then needs no property read).
  std::atomic<unsigned> open_epoch{~0u};
  std::atomic<bool> open_cached{false};

  // The buffered-amount estimate: the last reading plus every byte queued since. The reading
  // only falls behind webrtcbin (which drains its queue meanwhile), so the estimate never
  // under-estimates.
  std::atomic<std::uint64_t> queued_total{0};  // bytes our sends handed to webrtcbin, ever
  std::mutex reading_mu;                       // guards the pair below
  std::uint64_t reading = 0;                   // buffered-amount as last read
  std::uint64_t reading_queued = 0;            // queued_total just before that reading

  // Set when a wait gave up on a stalled channel: what had been handed on then (reading_queued -
  // reading). Later waits give up at once while that figure has not grown.
  std::atomic<bool> stalled{false};
  std::atomic<std::uint64_t> stalled_sent{0};

  std::mutex mu;  // guards the callbacks
  std::shared_ptr<const std::function<void()>> on_open, on_close;
  std::shared_ptr<const std::function<void(std::string)>> on_text;
  std::shared_ptr<const std::function<void(std::vector<std::uint8_t>)>> on_binary;
};

}  // namespace rtc
