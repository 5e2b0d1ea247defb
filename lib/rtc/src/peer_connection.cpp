// PeerConnection over one webrtcbin in its own pipeline. webrtcbin runs its operations on its
// ":pc" thread and replies through GstPromise; every reply and signal is copied there and posted
// to the connection's strand, and every awaiting coroutine is resumed on its own executor.
#include "core.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

namespace rtc {
namespace asio = boost::asio;

struct PeerConnection::Core : std::enable_shared_from_this<PeerConnection::Core> {
  using Link = detail::Link<Core>;

  explicit Core(detail::Strand s) : strand(std::move(s)), life(std::make_shared<detail::Life>()) {}
  ~Core() { close(); }

  void start(const std::vector<std::string>& local_addresses, const ApiOptions& options,
             const std::vector<detail::ResolvedServer>& servers, IceTransportPolicy policy);
  void close();

  Link link() { return Link{weak_from_this(), strand, life}; }

  // The steps of start().
  void create_elements(const std::string& name);
  void set_ice_servers(const std::vector<detail::ResolvedServer>& servers, IceTransportPolicy policy);
  void restrict_candidates(const std::vector<std::string>& local_addresses, const ApiOptions& options);
  static void enable_keepalive_checks(GstWebRTCICE* ice);
  void connect_handlers();

  // On the strand:
  void handle_local_candidate(guint mline, std::string candidate);
  void handle_gathering_state();
  void handle_connection_state(GstWebRTCPeerConnectionState state);
  void handle_ice_state(GstWebRTCICEConnectionState state);
  void handle_transport_state();
  void handle_pipeline_error(const std::string& what, const std::string& debug, bool association);
  void handle_remote_channel(std::shared_ptr<DataChannel::Core> channel);
  // Connects to webrtcbin's SCTP and DTLS transports once it has made them.
  void watch_transports();
  // Delivers one state to on_state_change: repeats are dropped, nothing follows `closed`, and
  // `failed` comes at most once; `closed` and `failed` also end every channel.
  void report(PeerConnectionState state);
  // Marks every channel closed (on the strand): waits and sends fail, on_close runs.
  void end_channels();

  PeerConnectionState read_state();

  detail::Strand strand;
  std::shared_ptr<detail::Life> life;
  // Made by start() and released by the destructor only, so that any method may read them while
  // close() runs on another thread (close() stops webrtcbin but leaves both pointers alone).
  detail::GstPtr<GstElement> pipeline;
  detail::GstPtr<GstElement> webrtc;
  std::vector<gulong> handlers;

  // webrtcbin's transports and our handlers on them. Added on the strand under life->mu shared
  // (the strand is the only writer), disconnected by close() under life->mu exclusive.
  struct Watch {
    detail::GObjectPtr<GObject> object;
    gulong handler;
  };
  std::vector<Watch> watches;
  detail::GObjectPtr<GstWebRTCSCTPTransport> sctp;
  detail::GObjectPtr<GstWebRTCDTLSTransport> dtls;

  // What was reported (strand only), and the end as state() shows it (any thread).
  std::optional<PeerConnectionState> last_reported;
  bool failed_reported = false;
  bool sctp_connected = false, dtls_connected = false;
  std::atomic<int> ended{-1};  // a PeerConnectionState once the connection ended, else -1

  std::mutex mu;  // guards everything below
  std::vector<detail::MediaLine> local_media, remote_media;
  bool remote_set = false;
  bool gathering_done = false;
  // Set when the channels were ended (the connection ended or broke): a channel made after that
  // would never hear of the end, so none is made.
  bool channels_ended = false;
  std::vector<std::shared_ptr<DataChannel::Core>> channels;
  std::shared_ptr<const std::function<void(std::optional<IceCandidate>)>> on_candidate;
  std::shared_ptr<const std::function<void(std::shared_ptr<DataChannel>)>> on_channel;
  std::shared_ptr<const std::function<void(PeerConnectionState)>> on_state;

  template <class Fn>
  std::shared_ptr<const Fn> get(const std::shared_ptr<const Fn>& slot) {
    std::lock_guard l(mu);
    return slot;
  }
};

namespace {

std::atomic<unsigned> g_connection_counter{0};

// How long a pipeline error waits for the transport state of a remote close before the
// connection counts as failed (the state followed within 20 ms in every run here).
constexpr auto kRemoteCloseGrace = std::chrono::milliseconds(500);

// ---- GStreamer signal handlers (webrtcbin's threads: copy, post, return) ----

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  detail::post_to(link,
                  [mline, c = std::string(candidate ? candidate : "")](PeerConnection::Core& core) mutable {
                    core.handle_local_candidate(mline, std::move(c));
                  });
}

void on_gathering_notify(GObject*, GParamSpec*, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  detail::post_to(link, [](PeerConnection::Core& core) { core.handle_gathering_state(); });
}

// The two state notifies are the one place where a handler reads a property: webrtcbin emits
// them from its ":pc" task with its lock released (its getter takes that lock), one change at a
// time, so the value read here is the state of this very change. Read later on the strand, a
// quick connecting -> connected would be seen twice as connected and connecting never.
void on_connection_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  detail::post_to(link, [s](PeerConnection::Core& core) { core.handle_connection_state(s); });
}

void on_ice_connection_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  detail::post_to(link, [s](PeerConnection::Core& core) { core.handle_ice_state(s); });
}

// The SCTP transport's and the DTLS transport's "state" (from sctpenc's and the DTLS element's
// threads): read on the strand.
void on_transport_notify(GObject*, GParamSpec*, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  detail::post_to(link, [](PeerConnection::Core& core) { core.handle_transport_state(); });
}

void on_remote_data_channel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  auto& link = *static_cast<PeerConnection::Core::Link*>(data);
  if (link.life->closed.load()) return;
  // The channel's handlers are connected here and now: webrtcbin delivers the first messages
  // right after this signal, before a posted task could connect them.
  auto channel = std::make_shared<DataChannel::Core>(dc, link.life, link.strand, std::string());
  channel->connect_signals();
  detail::post_to(link, [channel](PeerConnection::Core& core) mutable {
    core.handle_remote_channel(std::move(channel));
  });
}

// The pipeline's bus, drained synchronously (no main loop runs): errors and warnings go to the
// log, every message is dropped (a sync handler returning DROP owns the message). An error ends
// the connection: it is how sctpenc reports an association that gave up ("SCTP association went
// into error state", its retransmissions unanswered), which webrtcbin passes on in no state.
//
// What the elements report once the connection ended (the remote side closed it, it failed) or
// while it is being stopped (no `data`: close() swapped the handler) is a consequence of that
// end: a debug line. An error before the end goes to the strand, which tells a remote close
// (its transport state follows within milliseconds) from a fault of ours.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  const auto type = GST_MESSAGE_TYPE(msg);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(msg, &raw, &debug);
    else
      gst_message_parse_warning(msg, &raw, &debug);
    detail::GErrorPtr err(raw);
    detail::GChars dbg(debug);
    std::string line = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "?");
    auto* link = static_cast<PeerConnection::Core::Link*>(data);
    const bool after_end = !link || link->life->closed.load() || link->life->ended.load();
    if (type == GST_MESSAGE_ERROR && !after_end) {
      // sctpenc's errors tell the association's end (the peer aborted it or stopped answering):
      // the peer's doing, never a fault of ours.
      GstObject* src = GST_MESSAGE_SRC(msg);
      GstElementFactory* factory = GST_IS_ELEMENT(src) ? gst_element_get_factory(GST_ELEMENT(src)) : nullptr;
      const bool association = factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0;
      detail::post_to(
          *link, [line, why = std::string(dbg ? dbg.get() : ""), association](PeerConnection::Core& core) {
            core.handle_pipeline_error(line, why, association);
          });
    } else {
      detail::log(after_end ? LogLevel::debug : LogLevel::warn, line);
    }
  }
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// ---- GstPromise -> awaitable ----

using ReplyHandler = asio::any_completion_handler<void(std::exception_ptr, std::string)>;

// One webrtcbin operation in flight. Completed exactly once: by the reply, or, when webrtcbin
// drops the promise unanswered (the connection closed), by the promise's destroy notify.
struct PromiseOp final : detail::PendingOp {
  PromiseOp(ReplyHandler h, asio::any_io_executor w, const char* f, std::string wh,
            std::shared_ptr<detail::Life> l)
      : handler(std::move(h)), work(std::move(w)), field(f), what(std::move(wh)), life(std::move(l)) {}

  ReplyHandler handler;
  asio::any_io_executor work;  // keeps the awaiting coroutine's context running meanwhile
  const char* field;           // the reply field holding a description, or nullptr
  std::string what;            // "creating the offer", for error texts
  std::shared_ptr<detail::Life> life;
  std::atomic<bool> done{false};

  // close(), holding life->ops_mu.
  void abandon() override { fail("the peer connection was closed"); }

  void complete(std::exception_ptr e, std::string value) {
    if (done.exchange(true)) return;
    // `work` is the awaiting coroutine's executor: it resumes there, never on webrtcbin's thread.
    auto ex = work;
    asio::post(ex, [h = std::move(handler), e, v = std::move(value), w = std::move(work)]() mutable {
      std::move(h)(e, std::move(v));
    });
  }
  void fail(const std::string& why) {
    complete(std::make_exception_ptr(Error(what + " failed: " + why)), {});
  }
};

void on_promise_reply(GstPromise* promise, gpointer data) {
  auto* op = static_cast<PromiseOp*>(data);
  const GstPromiseResult result = gst_promise_wait(promise);  // not pending here: returns at once
  if (result != GST_PROMISE_RESULT_REPLIED) return op->fail("webrtcbin did not answer");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    detail::GErrorPtr err(raw);
    return op->fail(err ? err->message : "unknown error");
  }
  if (!op->field) return op->complete(nullptr, {});
  GstWebRTCSessionDescription* raw = nullptr;
  if (reply) gst_structure_get(reply, op->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  detail::DescriptionPtr desc(raw);
  if (!desc) return op->fail("webrtcbin returned no description");
  detail::GChars text(gst_sdp_message_as_text(desc->sdp));
  op->complete(nullptr, text ? text.get() : "");
}

void on_promise_destroyed(gpointer data) {
  auto* op = static_cast<PromiseOp*>(data);
  {
    std::lock_guard l(op->life->ops_mu);
    op->life->ops.erase(op);
  }
  op->fail("the peer connection was closed");
  delete op;
}

// Emits one webrtcbin action with a fresh promise and waits for its reply: the description text
// for create-offer/create-answer (`field`), nothing for the others.
template <class Emit>
asio::awaitable<std::string> run_promise(std::shared_ptr<detail::Life> life, const char* field,
                                         std::string what, Emit emit) {
  auto init = [life = std::move(life), field, what = std::move(what),
               emit = std::move(emit)](auto handler) mutable {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto* op = new PromiseOp(ReplyHandler(std::move(handler)), std::move(work), field, std::move(what), life);
    std::shared_lock lock(life->mu);
    if (life->closed) {
      lock.unlock();
      op->fail("the peer connection is closed");
      delete op;
      return;
    }
    {
      // Listed before webrtcbin sees it, under life->mu: a close() after this abandons it.
      std::lock_guard l(life->ops_mu);
      life->ops.insert(op);
    }
    GstPromise* promise = gst_promise_new_with_change_func(on_promise_reply, op, on_promise_destroyed);
    emit(promise);
    gst_promise_unref(promise);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::string)>(std::move(init),
                                                                                 asio::use_awaitable);
}

PeerConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::closed;
  }
  return PeerConnectionState::closed;
}

detail::DescriptionPtr to_gst(const SessionDescription& d) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
    throw Error("invalid SDP: GStreamer cannot read it");
  return detail::DescriptionPtr(gst_webrtc_session_description_new(
      d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg));
}

// sctpenc (GStreamer 1.22) retries a send whose SCTP buffer is full until its sink pad flushes, holding
// the pad's stream lock. When the peer is gone nothing is ever acknowledged, so the loop never ends
// and set_state(NULL), which deactivates that pad and needs the lock, waits for ever. A flush-start
// on every sink pad of sctpenc (an out-of-band event: it takes no stream lock) ends the loop first.
void unblock_sctp_sends(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
          GstIterator* pads = gst_element_iterate_sink_pads(element);
          GValue pad = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
          }
          g_value_unset(&pad);
          gst_iterator_free(pads);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Stops what close() hands over, one pipeline at a time, on a thread of its own (see
// detail::stop_later). A second long-lived thread watches the time a stop takes: past
// kStopLimit the stopping thread is given up (it stays stuck with its pipeline, which is never
// freed) and a fresh thread takes the rest of the queue. Never destroyed: its threads may stay
// stuck until the process ends.
class Teardown {
 public:
  static Teardown& get() {
    static Teardown* t = new Teardown;
    return *t;
  }

  void add(detail::GstPtr<GstElement> pipeline, detail::GstPtr<GstElement> webrtc) {
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { watch(); }).detach();
      std::thread([this, g = generation_] { work(g); }).detach();
    }
    jobs_.push_back(Job{std::move(pipeline), std::move(webrtc)});
    cv_.notify_all();
  }

  unsigned settle() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return jobs_.empty() && !busy_; });  // each job within kStopLimit
    return left_;
  }

 private:
  struct Job {
    detail::GstPtr<GstElement> pipeline;
    detail::GstPtr<GstElement> webrtc;
  };

  static std::string name_of(const Job& j) { return j.pipeline ? GST_OBJECT_NAME(j.pipeline.get()) : "?"; }

  void work(unsigned generation) {
    pthread_setname_np(pthread_self(), "rtc-teardown");
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      const auto started = busy_since_ = std::chrono::steady_clock::now();
      busy_id_ = ++job_count_;
      busy_name_ = name_of(job);
      cv_.notify_all();
      l.unlock();
      if (job.webrtc) unblock_sctp_sends(job.webrtc.get());
      if (job.pipeline) gst_element_set_state(job.pipeline.get(), GST_STATE_NULL);
      const auto took = std::chrono::steady_clock::now() - started;
      const std::string name = name_of(job);
      job = Job{};  // webrtcbin is freed here once nothing else holds it
      l.lock();
      if (generation != generation_) {
        // Given up on by watch(): counted as left, and another thread has the queue now.
        --left_;
        cv_.notify_all();
        l.unlock();
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(took).count());
        detail::log(LogLevel::info, name + " stopped after all, " + secs + " s after its stop began");
        return;
      }
      busy_ = false;
      cv_.notify_all();
    }
  }

  void watch() {
    pthread_setname_np(pthread_self(), "rtc-teardown-w");
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return busy_; });
      const std::uint64_t id = busy_id_;
      if (cv_.wait_until(l, busy_since_ + detail::kStopLimit, [&] { return !busy_ || busy_id_ != id; }))
        continue;
      ++left_;
      ++generation_;
      busy_ = false;
      const std::string name = busy_name_;
      std::thread([this, g = generation_] { work(g); }).detach();
      cv_.notify_all();
      l.unlock();
      detail::log(LogLevel::warn, name + " did not stop within " +
                                      std::to_string(detail::kStopLimit.count()) +
                                      " s: left running, not freed (a GStreamer thread of it is stuck)");
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
  unsigned generation_ = 0;  // of the thread that has the queue
  bool busy_ = false;        // that thread is stopping a pipeline, since busy_since_
  std::chrono::steady_clock::time_point busy_since_;
  std::uint64_t busy_id_ = 0, job_count_ = 0;
  std::string busy_name_;
  unsigned left_ = 0;  // pipelines given up on and not stopped since
};

}  // namespace

namespace detail {

std::vector<MediaLine> media_lines(const GstSDPMessage* sdp) {
  std::vector<MediaLine> out;
  const char* session_ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
    const char* ufrag = gst_sdp_media_get_attribute_val(m, "ice-ufrag");
    if (!ufrag) ufrag = session_ufrag;
    out.push_back(MediaLine{mid ? mid : "", ufrag ? ufrag : ""});
  }
  return out;
}

void stop_later(GstPtr<GstElement> pipeline, GstPtr<GstElement> webrtc) {
  Teardown::get().add(std::move(pipeline), std::move(webrtc));
}

unsigned settle_teardowns() {
  return Teardown::get().settle();
}

std::shared_ptr<PeerConnection> build_peer_connection(Strand strand,
                                                      const std::vector<std::string>& local_addresses,
                                                      const ApiOptions& options,
                                                      const std::vector<ResolvedServer>& servers,
                                                      IceTransportPolicy policy) {
  auto core = std::make_shared<PeerConnection::Core>(std::move(strand));
  core->start(local_addresses, options, servers, policy);
  return std::make_shared<PeerConnection>(std::move(core));
}

}  // namespace detail

void PeerConnection::Core::start(const std::vector<std::string>& local_addresses, const ApiOptions& options,
                                 const std::vector<detail::ResolvedServer>& servers,
                                 IceTransportPolicy policy) {
  // Named per connection: webrtcbin's threads are called "<name>:pc", which helps in a debugger.
  create_elements("rtc" + std::to_string(g_connection_counter++));
  set_ice_servers(servers, policy);
  restrict_candidates(local_addresses, options);
  if (!gst_bin_add(GST_BIN(pipeline.get()), webrtc.get()))
    throw Error("cannot add webrtcbin to its pipeline");
  connect_handlers();
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw Error("webrtcbin does not start");
}

void PeerConnection::Core::create_elements(const std::string& name) {
  pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new((name + "-pipeline").c_str()))));
  GstElement* element = gst_element_factory_make("webrtcbin", name.c_str());
  if (!element) throw Error("cannot create webrtcbin");
  webrtc.reset(GST_ELEMENT(gst_object_ref_sink(element)));
  g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
}

void PeerConnection::Core::set_ice_servers(const std::vector<detail::ResolvedServer>& servers,
                                           IceTransportPolicy policy) {
  bool have_stun = false;
  for (const auto& s : servers) {
    if (s.url.scheme == detail::IceUrl::Scheme::stun) {
      if (have_stun) {
        detail::log(LogLevel::debug, "webrtcbin takes one STUN server; skipped stun:" + s.url.host + ":" +
                                         std::to_string(s.url.port));
        continue;
      }
      have_stun = true;
      g_object_set(webrtc.get(), "stun-server", detail::webrtcbin_stun_uri(s.url, s.address).c_str(),
                   nullptr);
      continue;
    }
    const std::string uri = detail::webrtcbin_turn_uri(s.url, s.address, s.username, s.credential);
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc.get(), "add-turn-server", uri.c_str(), &ok);
    if (!ok) {
      // The URI carries the credentials: name the server without them.
      throw Error("webrtcbin refused the TURN server " + s.url.host + ":" + std::to_string(s.url.port) +
                  (s.url.transport.empty() ? "" : "?transport=" + s.url.transport));
    }
  }
  if (policy == IceTransportPolicy::relay)
    g_object_set(webrtc.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
}

// Candidates: IPv4 only, UDP and/or TCP. Once an address is added, libnice gathers on the added
// addresses only instead of enumerating interfaces (which would add IPv6 ones).
void PeerConnection::Core::restrict_candidates(const std::vector<std::string>& local_addresses,
                                               const ApiOptions& options) {
  GstWebRTCICE* raw_ice = nullptr;
  g_object_get(webrtc.get(), "ice-agent", &raw_ice, nullptr);
  detail::GstPtr<GstWebRTCICE> ice(raw_ice);
  if (!ice) throw Error("webrtcbin has no ICE agent");
  g_object_set(ice.get(), "ice-udp", gboolean(options.ice_udp), "ice-tcp", gboolean(options.ice_tcp),
               nullptr);
  enable_keepalive_checks(ice.get());
  for (const auto& addr : local_addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", addr.c_str(), &ok);
    if (!ok) detail::log(LogLevel::warn, "ICE agent refused the local address " + addr);
  }
}

// A peer that vanishes without a word (its process killed, its network gone) would otherwise be
// noticed only when SCTP gives up its retransmissions, about four minutes later: webrtcbin 1.22
// runs no ICE consent checks, and libnice's keep-alives are indications that expect no answer.
// libnice's "keepalive-conncheck" turns them into binding requests on the selected pair (one every
// 25 s) that the peer must answer; once a round goes unanswered with nothing else coming in, the
// component fails, so ICE fails and the connection ends `failed`: 25 to 50 s after the last
// answered round.
// Every ICE agent answers binding requests (browsers send their own for consent), so a live idle
// peer keeps its connection. ("consent-freshness" is construct-only, and webrtcbin builds its
// agent itself.) The agent is reached through GstWebRTCNice's "agent" property.
void PeerConnection::Core::enable_keepalive_checks(GstWebRTCICE* ice) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    detail::log(LogLevel::warn, "the ICE agent offers no libnice agent: a vanished peer is noticed late");
    return;
  }
  GObject* raw_agent = nullptr;
  g_object_get(ice, "agent", &raw_agent, nullptr);
  detail::GObjectPtr<GObject> agent(raw_agent);
  if (!agent || !g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck")) {
    detail::log(LogLevel::warn, "the ICE agent has no keep-alive checks: a vanished peer is noticed late");
    return;
  }
  g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
}

void PeerConnection::Core::connect_handlers() {
  const Link l = link();
  handlers.push_back(
      detail::connect_signal(webrtc.get(), "on-ice-candidate", G_CALLBACK(on_ice_candidate), l));
  handlers.push_back(
      detail::connect_signal(webrtc.get(), "on-data-channel", G_CALLBACK(on_remote_data_channel), l));
  handlers.push_back(detail::connect_signal(webrtc.get(), "notify::ice-gathering-state",
                                            G_CALLBACK(on_gathering_notify), l));
  handlers.push_back(
      detail::connect_signal(webrtc.get(), "notify::connection-state", G_CALLBACK(on_connection_notify), l));
  handlers.push_back(detail::connect_signal(webrtc.get(), "notify::ice-connection-state",
                                            G_CALLBACK(on_ice_connection_notify), l));

  detail::GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, new Link(l),
                           [](gpointer data) { delete static_cast<Link*>(data); });
}

// Never waits for webrtcbin: its pipeline is stopped on the teardown thread (detail::stop_later).
// What close() does itself takes no lock of GStreamer's that a stuck streaming thread could hold:
// it disconnects our handlers (so nothing of the pipeline reaches us from now on), abandons the
// operations waiting for webrtcbin and drops the callbacks.
void PeerConnection::Core::close() {
  std::vector<std::shared_ptr<DataChannel::Core>> dropped_channels;
  std::shared_ptr<const void> dropped[3];
  {
    // Waits for the calls in progress (each holds it shared); none reaches webrtcbin after this.
    std::unique_lock l(life->mu);
    if (life->closed.exchange(true)) return;
    if (webrtc) {
      for (gulong h : handlers) g_signal_handler_disconnect(webrtc.get(), h);
    }
    handlers.clear();
    for (auto& w : watches) g_signal_handler_disconnect(w.object.get(), w.handler);
    watches.clear();
    if (pipeline) {
      // What the elements report while they stop is logged at debug level (no link: see
      // on_bus_message). A handler can only be replaced by way of none.
      detail::GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
      gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
      gst_bus_set_sync_handler(bus.get(), on_bus_message, nullptr, nullptr);
    }
  }
  // A GStreamer thread that saw the connection open before `closed` was set may still be posting
  // (a handler disconnected above can be mid-call): wait for it, it only posts. From here on no
  // GStreamer thread reaches our executor.
  while (life->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  {
    std::lock_guard l(life->ops_mu);
    for (detail::PendingOp* op : life->ops) op->abandon();
    life->ops.clear();
  }
  // The teardown thread holds references of its own: ours stay until the destructor, so a method
  // that read the pointers before closing began never sees them freed.
  if (pipeline) {
    gst_object_ref(pipeline.get());
    if (webrtc) gst_object_ref(webrtc.get());
    detail::stop_later(detail::GstPtr<GstElement>(pipeline.get()),
                       detail::GstPtr<GstElement>(webrtc ? webrtc.get() : nullptr));
  }
  // Waits for a callback running on another thread (see detail::Life); none starts after this.
  std::lock_guard callbacks(life->callbacks);
  {
    std::lock_guard l(mu);
    dropped_channels.swap(channels);
    channels_ended = true;
    dropped[0] = std::move(on_candidate);
    dropped[1] = std::move(on_channel);
    dropped[2] = std::move(on_state);
  }
  for (auto& c : dropped_channels) c->shutdown();
  // `dropped` (user callbacks and whatever they captured) goes here, outside every lock.
}

PeerConnectionState PeerConnection::Core::read_state() {
  std::shared_lock l(life->mu);
  if (life->closed) return PeerConnectionState::closed;
  if (const int e = ended.load(); e >= 0) return static_cast<PeerConnectionState>(e);
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc.get(), "connection-state", &s, nullptr);
  return from_gst(s);
}

void PeerConnection::Core::handle_local_candidate(guint mline, std::string candidate) {
  if (candidate.empty()) return;
  IceCandidate c;
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  c.username_fragment = detail::candidate_ufrag(candidate);
  {
    std::lock_guard l(mu);
    if (mline < local_media.size()) {
      c.sdp_mid = local_media[mline].mid;
      if (!c.username_fragment) c.username_fragment = local_media[mline].ufrag;
    }
  }
  if (!c.sdp_mid) c.sdp_mid = std::to_string(mline);
  if (!c.username_fragment) c.username_fragment = std::string();
  c.candidate = std::move(candidate);
  detail::run_callback(*life, get(on_candidate), std::move(c));
}

void PeerConnection::Core::handle_gathering_state() {
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  {
    std::shared_lock l(life->mu);
    if (life->closed) return;
    g_object_get(webrtc.get(), "ice-gathering-state", &s, nullptr);
  }
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard l(mu);
    if (gathering_done) return;
    gathering_done = true;
  }
  detail::run_callback(*life, get(on_candidate), std::nullopt);
}

void PeerConnection::Core::handle_connection_state(GstWebRTCPeerConnectionState state) {
  if (life->closed) return;
  watch_transports();
  report(from_gst(state));
}

void PeerConnection::Core::handle_ice_state(GstWebRTCICEConnectionState state) {
  if (life->closed) return;
  watch_transports();
  detail::log(LogLevel::debug, "ICE connection state " + std::to_string(int(state)));
  // webrtcbin's own connection state follows with failed as well; the repeat is dropped.
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) report(PeerConnectionState::failed);
}

// webrtcbin 1.22 leaves its connection state "connected" and every channel open when the remote
// side closes its connection: the end shows only in the transports below it. The SCTP transport
// goes closed when the association shuts down or is aborted, the DTLS transport when the peer
// sends its close_notify (and failed on a DTLS error).
void PeerConnection::Core::handle_transport_state() {
  GstWebRTCSCTPTransportState sctp_state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  GstWebRTCDTLSTransportState dtls_state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  {
    std::shared_lock l(life->mu);
    if (life->closed) return;
    if (sctp) g_object_get(sctp.get(), "state", &sctp_state, nullptr);
    if (dtls) g_object_get(dtls.get(), "state", &dtls_state, nullptr);
  }
  detail::log(LogLevel::debug, "SCTP transport state " + std::to_string(int(sctp_state)) +
                                   ", DTLS transport state " + std::to_string(int(dtls_state)));
  if (sctp_state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) sctp_connected = true;
  if (dtls_state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) dtls_connected = true;
  if (dtls_state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    report(PeerConnectionState::failed);
  else if ((dtls_connected && dtls_state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) ||
           (sctp_connected && sctp_state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED))
    report(PeerConnectionState::closed);
}

void PeerConnection::Core::handle_pipeline_error(const std::string& what, const std::string& debug,
                                                 bool association) {
  if (life->closed) return;
  if (ended.load() >= 0) {
    detail::log(LogLevel::debug, what);  // a consequence of the end already reported
    return;
  }
  detail::log(LogLevel::debug, "the connection broke: " + what + " (" + debug + ")");
  // sctpenc reports its association in error state ("SCTP association went into error state")
  // both when the peer aborts it while closing its connection (Chromium) and when SCTP gave up its
  // retransmissions (the peer gone without a word). The channels stop at once; the connection
  // counts as failed only if no transport state telling a remote close (closed) follows soon.
  // An ordinary close of the page is no error: only an error of another element that no end
  // explains is logged as one.
  end_channels();
  auto timer = std::make_shared<asio::steady_timer>(strand, kRemoteCloseGrace);
  timer->async_wait([w = weak_from_this(), timer, what, association](boost::system::error_code ec) {
    auto c = w.lock();
    if (!c || ec || c->life->closed) return;
    if (c->ended.load() >= 0) return;  // the end followed: a remote close, or ICE or DTLS failed
    detail::log(association ? LogLevel::debug : LogLevel::error, what);
    c->report(PeerConnectionState::failed);
  });
}

void PeerConnection::Core::watch_transports() {
  {
    std::shared_lock l(life->mu);
    if (life->closed || sctp) return;
    GstWebRTCSCTPTransport* raw = nullptr;
    g_object_get(webrtc.get(), "sctp-transport", &raw, nullptr);
    if (!raw) return;  // made with the first description that carries a data channel
    sctp.reset(raw);
    GstWebRTCDTLSTransport* raw_dtls = nullptr;
    g_object_get(raw, "transport", &raw_dtls, nullptr);
    dtls.reset(raw_dtls);
    const Link lk = link();
    for (GObject* object : {G_OBJECT(sctp.get()), dtls ? G_OBJECT(dtls.get()) : nullptr}) {
      if (!object) continue;
      const gulong h = detail::connect_signal(object, "notify::state", G_CALLBACK(on_transport_notify), lk);
      watches.push_back(Watch{detail::GObjectPtr<GObject>(G_OBJECT(g_object_ref(object))), h});
    }
  }
  handle_transport_state();  // a change before the handlers were connected
}

void PeerConnection::Core::report(PeerConnectionState state) {
  using S = PeerConnectionState;
  if (ended.load() == int(S::closed) || last_reported == state) return;
  if (failed_reported && state != S::closed) return;  // failed is final but for closed
  last_reported = state;
  if (state == S::failed || state == S::closed) {
    failed_reported = failed_reported || state == S::failed;
    ended = int(state);
    life->ended = true;
    // The channels end first: their pending waits and sends fail before the connection's owner
    // hears of the end (and perhaps releases the connection from inside its callback).
    end_channels();
  }
  detail::run_callback(*life, get(on_state), state);
}

void PeerConnection::Core::end_channels() {
  std::vector<std::shared_ptr<DataChannel::Core>> open;
  {
    std::lock_guard l(mu);
    channels_ended = true;
    open = channels;
  }
  for (auto& c : open) c->end();
}

void PeerConnection::Core::handle_remote_channel(std::shared_ptr<DataChannel::Core> channel) {
  {
    std::shared_lock l(life->mu);
    if (life->closed || ended.load() >= 0) return;  // the channel's core is released here, on our thread
    gchar* label = nullptr;
    g_object_get(channel->dc.get(), "label", &label, nullptr);
    detail::GChars owned(label);
    channel->label = label ? label : "";
    // Listed before the lock is released: a close() waiting for it then shuts this channel down.
    std::lock_guard m(mu);
    if (channels_ended) return;
    channels.push_back(channel);
  }
  detail::run_callback(*life, get(on_channel), std::make_shared<DataChannel>(std::move(channel)));
}

// ---- public handle ----

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  if (core_) core_->close();
}

void PeerConnection::close() {
  core_->close();
}

PeerConnectionState PeerConnection::state() const {
  return core_->read_state();
}

asio::awaitable<SessionDescription> PeerConnection::create_offer() {
  GstElement* w = core_->webrtc.get();
  auto emit = [w](GstPromise* p) { g_signal_emit_by_name(w, "create-offer", nullptr, p); };
  std::string sdp = co_await run_promise(core_->life, "offer", "creating the offer", std::move(emit));
  co_return SessionDescription{SdpType::offer, std::move(sdp)};
}

asio::awaitable<SessionDescription> PeerConnection::create_answer() {
  GstElement* w = core_->webrtc.get();
  auto emit = [w](GstPromise* p) { g_signal_emit_by_name(w, "create-answer", nullptr, p); };
  std::string sdp = co_await run_promise(core_->life, "answer", "creating the answer", std::move(emit));
  co_return SessionDescription{SdpType::answer, std::move(sdp)};
}

asio::awaitable<void> PeerConnection::set_local_description(SessionDescription description) {
  auto desc =
      std::shared_ptr<GstWebRTCSessionDescription>(to_gst(description).release(), detail::DescriptionFree{});
  {
    // Known before webrtcbin can gather: local candidates are labelled with these mids.
    std::lock_guard l(core_->mu);
    core_->local_media = detail::media_lines(desc->sdp);
  }
  GstElement* w = core_->webrtc.get();
  auto emit = [w, desc](GstPromise* p) { g_signal_emit_by_name(w, "set-local-description", desc.get(), p); };
  co_await run_promise(core_->life, nullptr, "setting the local description", std::move(emit));
  // webrtcbin makes its SCTP transport with the first description that carries a data channel.
  detail::post_to(core_->link(), [](Core& c) { c.watch_transports(); });
}

asio::awaitable<void> PeerConnection::set_remote_description(SessionDescription description) {
  detail::check_sdp_structure(description.sdp);
  auto desc =
      std::shared_ptr<GstWebRTCSessionDescription>(to_gst(description).release(), detail::DescriptionFree{});
  {
    std::lock_guard l(core_->mu);
    core_->remote_media = detail::media_lines(desc->sdp);
    core_->remote_set = true;
  }
  GstElement* w = core_->webrtc.get();
  auto emit = [w, desc](GstPromise* p) { g_signal_emit_by_name(w, "set-remote-description", desc.get(), p); };
  try {
    co_await run_promise(core_->life, nullptr, "setting the remote description", std::move(emit));
  } catch (...) {
    std::lock_guard l(core_->mu);
    core_->remote_set = false;
    throw;
  }
  detail::post_to(core_->link(), [](Core& c) { c.watch_transports(); });
}

void PeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  std::string_view text = candidate.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  guint mline = 0;
  {
    std::lock_guard l(core_->mu);
    if (!core_->remote_set) throw Error("cannot add an ICE candidate: no remote description is set");
    if (candidate.sdp_mline_index) {
      if (*candidate.sdp_mline_index >= core_->remote_media.size())
        throw Error("cannot add an ICE candidate: the remote description has no media line " +
                    std::to_string(*candidate.sdp_mline_index));
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid) {
      auto it = std::find_if(core_->remote_media.begin(), core_->remote_media.end(),
                             [&](const detail::MediaLine& m) { return m.mid == *candidate.sdp_mid; });
      if (it == core_->remote_media.end())
        throw Error("cannot add an ICE candidate: the remote description has no media stream \"" +
                    *candidate.sdp_mid + "\"");
      mline = static_cast<guint>(it - core_->remote_media.begin());
    } else {
      throw Error("cannot add an ICE candidate: it names neither a media stream nor a media line");
    }
    if (candidate.username_fragment && !candidate.username_fragment->empty() &&
        *candidate.username_fragment != core_->remote_media[mline].ufrag)
      throw Error("cannot add an ICE candidate: its username fragment is not the remote description's");
  }
  if (text.empty()) return;  // end of candidates: libnice needs no indication
  const std::string line = detail::check_candidate_line(text);
  std::shared_lock l(core_->life->mu);
  if (core_->life->closed) throw Error("cannot add an ICE candidate: the peer connection is closed");
  g_signal_emit_by_name(core_->webrtc.get(), "add-ice-candidate", mline, line.c_str());
}

std::shared_ptr<DataChannel> PeerConnection::create_data_channel(const std::string& label,
                                                                 DataChannelInit init) {
  GstWebRTCDataChannel* raw = nullptr;
  std::shared_ptr<DataChannel::Core> channel;
  {
    std::shared_lock l(core_->life->mu);
    if (core_->life->closed) throw Error("cannot create a data channel: the peer connection is closed");
    {
      std::lock_guard m(core_->mu);
      if (core_->channels_ended) throw Error("cannot create a data channel: the peer connection has ended");
    }
    detail::StructurePtr opts(
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered), nullptr));
    if (!init.reliable) gst_structure_set(opts.get(), "max-retransmits", G_TYPE_INT, 0, nullptr);
    g_signal_emit_by_name(core_->webrtc.get(), "create-data-channel", label.c_str(), opts.get(), &raw);
    if (!raw) throw Error("webrtcbin refused to create the data channel \"" + label + "\"");
    detail::GObjectPtr<GstWebRTCDataChannel> owned(raw);
    channel = std::make_shared<DataChannel::Core>(raw, core_->life, core_->strand, label);
    channel->connect_signals();
    // Listed before the lock is released: a close() waiting for it then shuts this channel down.
    std::lock_guard m(core_->mu);
    if (core_->channels_ended) {
      // The end came while webrtcbin made the channel: it would never hear of it.
      channel->shutdown();
      throw Error("cannot create a data channel: the peer connection has ended");
    }
    core_->channels.push_back(channel);
  }
  return std::make_shared<DataChannel>(std::move(channel));
}

void PeerConnection::on_local_candidate(std::function<void(std::optional<IceCandidate>)> cb) {
  auto p = std::make_shared<const std::function<void(std::optional<IceCandidate>)>>(std::move(cb));
  std::lock_guard l(core_->mu);
  if (!core_->life->closed) core_->on_candidate = std::move(p);
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  auto p = std::make_shared<const std::function<void(std::shared_ptr<DataChannel>)>>(std::move(cb));
  std::lock_guard l(core_->mu);
  if (!core_->life->closed) core_->on_channel = std::move(p);
}

void PeerConnection::on_state_change(std::function<void(PeerConnectionState)> cb) {
  auto p = std::make_shared<const std::function<void(PeerConnectionState)>>(std::move(cb));
  std::lock_guard l(core_->mu);
  if (!core_->life->closed) core_->on_state = std::move(p);
}

SessionDescription SessionDescription::parse(SdpType type, std::string sdp) {
  detail::check_sdp_structure(sdp);
  detail::ensure_initialised();
  to_gst(SessionDescription{type, sdp});  // GStreamer must be able to read it too
  return SessionDescription{type, std::move(sdp)};
}

}  // namespace rtc
