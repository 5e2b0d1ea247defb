// WebRTC data channels over GStreamer's webrtcbin: peer connections, session descriptions, ICE
// candidates and data channels, with every callback posted to the caller's Asio executor.
//
// Threading rules (see docs/ARCHITECTURE.md, "WebRTC layer"):
// - webrtcbin calls us on its own threads, several times with its internal lock held. Those calls
//   only copy their arguments and post them; every callback of this API runs on a strand of the
//   executor given to `Api`, one strand per peer connection, so the callbacks of one connection
//   and of its channels run one at a time and in the order webrtcbin produced them.
// - No GMainLoop runs. Every method may be called from any thread except from inside a log
//   handler; none of them blocks for long (closing a connection never waits for webrtcbin: its
//   pipeline is stopped on a teardown thread of the layer's, and left if it does not stop in 5 s).
// - Set the callbacks of a connection or channel right after creating it (for a channel opened by
//   the remote side: inside `on_data_channel`). An event that arrives while no callback is set is
//   dropped.
// - Releasing the last `PeerConnection` handle (or `close()`) stops the connection at once:
//   webrtcbin is shut down, every channel of it becomes closed and all callbacks are dropped, which
//   also breaks reference cycles through them. A callback must not hold a strong handle of its own
//   connection (use std::weak_ptr); holding its channel is fine. No callback runs after that,
//   and close() may run on any thread while other threads call into the connection or its
//   channels (their calls then fail with Error or report closed).
// - The end of a connection on the remote side (its page closed the connection, the peer
//   failed) is reported even where webrtcbin itself reports nothing: every channel of it ends
//   first (pending waits and sends fail, is_open() turns false, on_close runs once), then
//   on_state_change reports `closed` or `failed`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

// Every failure of this layer: the text says what failed (never a TURN credential).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- logging ----

enum class LogLevel { error, warn, info, debug, trace };

// Receives the log lines of this layer (target "webrtc"), of GStreamer ("webrtc::gstreamer") and
// of GLib/libnice ("webrtc::glib"). Called synchronously on whichever thread logs (GStreamer's own
// threads included), so it must be thread-safe, must not block for long and must not call into
// this layer. Lines are not posted to an executor on purpose: they must still arrive while a
// connection shuts down and when no executor runs.
using LogHandler = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

// Installs the process-wide log handler (replacing any earlier one; an empty handler drops all
// lines). `max_level` sets how verbose GStreamer is, unless the GST_DEBUG environment variable is
// set, which then wins. GStreamer and GLib never write to stderr once the first `Api` exists.
void set_log_handler(LogHandler handler, LogLevel max_level = LogLevel::warn);

// ---- configuration ----

// One ICE server as in W3C RTCIceServer. URLs (RFC 7064 / RFC 7065):
//   "stun:HOST[:PORT]"                      (port 3478 by default)
//   "turn:HOST[:PORT][?transport=udp|tcp]"  and "turns:..." (TLS), with user name and credential
// Host names are resolved to IPv4 when the connection is created (webrtcbin's TURN client cannot
// use a name that also resolves to IPv6); a name that does not resolve is skipped with a warning,
// as a browser would simply gather no candidate from it.
// webrtcbin takes a single STUN server: the first STUN URL that resolves is used, every further
// STUN URL is skipped (logged at debug level). A second STUN server would only give the same
// server-reflexive address again, so nothing is lost for connectivity.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret: handed to webrtcbin only, never logged
};

enum class IceTransportPolicy { all, relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
};

struct ApiOptions {
  // Addresses ICE gathers on. Empty: every IPv4 address of an interface that is up, loopback left
  // out unless 127.0.0.1 is the only one (libnice would otherwise also gather IPv6 addresses, and
  // in a loopback-only network namespace it would gather nothing at all).
  std::vector<std::string> local_addresses;
  bool ice_udp = true;  // host candidates over UDP/IPv4
  bool ice_tcp = true;  // host candidates over TCP/IPv4 (RFC 6544)
  // Looks up the IPv4 address of an ICE server's host name, or nothing. It may block for as long
  // as it likes: it runs on a lookup thread of its own. Empty: the system's resolver, with its
  // results shared by every Api of the process (see Api::create_peer_connection). For tests.
  std::function<std::optional<std::string>(const std::string& host)> resolver;
};

// ---- session descriptions and candidates ----

enum class SdpType { offer, answer };
std::string_view to_string(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;

  // Reads a description received from the remote side. GStreamer's SDP reader accepts nearly any
  // text, so the structure is checked here (RFC 8866 section 5: "v=0" first, origin, session
  // name, timing, every line "<letter>="). Throws Error("invalid SDP: ...").
  static SessionDescription parse(SdpType type, std::string sdp);
};

// An ICE candidate as signalled (W3C RTCIceCandidateInit). For a local candidate, `sdp_mid`,
// `sdp_mline_index` and `username_fragment` are always filled in.
struct IceCandidate {
  std::string candidate;  // "candidate:..." (RFC 8839 section 5.1); "a=" prefix accepted on input
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
std::string_view to_string(PeerConnectionState state);

// ---- data channels ----

// Largest message sent or received: webrtcbin writes no a=max-message-size, so both sides assume
// the RFC 8841 section 6 default of 65,536 bytes.
inline constexpr std::size_t max_message_size = 65536;

// How long `DataChannel::wait_buffered_below` waits without any byte leaving the channel's buffer.
inline constexpr std::chrono::milliseconds default_stall_limit = std::chrono::seconds(30);

struct DataChannelInit {
  bool ordered = true;
  bool reliable = true;  // false: no retransmissions (max-retransmits 0)
};

class DataChannel {
 public:
  struct Core;
  explicit DataChannel(std::shared_ptr<Core> core);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  bool is_open() const;

  // Callbacks (run on the connection's strand). A remote-opened channel is open already when
  // `on_data_channel` delivers it; `on_open` still follows for it. `on_close` runs once, when
  // either side closed the channel or its connection ended (not after a local release or close()
  // of the connection).
  void on_open(std::function<void()> cb);
  void on_close(std::function<void()> cb);
  void on_text(std::function<void(std::string)> cb);
  void on_binary(std::function<void(std::vector<std::uint8_t>)> cb);

  // Queue one message. Sends never block: the data waits in the channel's buffer (see
  // `buffered_amount`). Throws Error when the channel is not open, the message exceeds
  // `max_message_size`, or (text) it holds a NUL byte, which webrtcbin cannot carry in a string.
  void send_text(std::string_view text);
  void send_binary(std::span<const std::uint8_t> data);

  // Bytes queued by sends and not yet handed to SCTP (0 once the channel is closed), as an
  // estimate that never under-estimates: webrtcbin's reading plus every byte queued since. The
  // property (webrtcbin's channel lock) is read again once 64 KiB were queued since the last
  // reading and by every `wait_buffered_below`, so the estimate is at most 64 KiB plus what
  // webrtcbin sent meanwhile above the real amount, and a paced sender stops at its high mark.
  std::uint64_t buffered_amount() const;

  // Completes when the buffered amount is below `low_mark` (0: empty), at once if it already is.
  // Pace sends on it: send while `buffered_amount()` is under a high mark, then await this. Woken
  // by webrtcbin's buffered-amount-low event (no polling; a 100 ms re-check only guards against
  // a lost event). Throws Error when the channel or its connection closes meanwhile (either side,
  // or the peer found gone), and when webrtcbin has handed nothing on to SCTP for `stall_limit`:
  // a peer that stopped reading (a frozen process, a path gone without a word) leaves the channel
  // open for minutes, so the wait would never end. Once a wait gave up, later ones give up at
  // once until the channel makes progress again. One waiter per channel at a time: a second one
  // with another mark moves the event's threshold.
  boost::asio::awaitable<void> wait_buffered_below(
      std::uint64_t low_mark, std::chrono::milliseconds stall_limit = default_stall_limit);

  // Closes the channel: sends and waits fail from now on, on_close follows.
  void close();

 private:
  std::shared_ptr<Core> core_;
};

// ---- peer connections ----

class PeerConnection {
 public:
  struct Core;
  explicit PeerConnection(std::shared_ptr<Core> core);
  ~PeerConnection();  // closes the connection
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // webrtcbin's on-negotiation-needed does not fire for data channels: call create_offer yourself.
  boost::asio::awaitable<SessionDescription> create_offer();
  boost::asio::awaitable<SessionDescription> create_answer();
  // Setting the local description starts ICE gathering: candidates follow through
  // on_local_candidate. Both throw Error with webrtcbin's reason on refusal.
  boost::asio::awaitable<void> set_local_description(SessionDescription description);
  boost::asio::awaitable<void> set_remote_description(SessionDescription description);

  // Adds a remote candidate. An empty candidate text is the end-of-candidates indication and is
  // accepted without effect. Throws Error when no remote description is set, when the candidate
  // names no media line of it (neither a known mid nor a valid index), when its username fragment
  // differs from the remote description's, or when the candidate line cannot be parsed.
  void add_ice_candidate(const IceCandidate& candidate);

  // Throws Error once the connection is closed or has ended (closed or failed as reported): a
  // channel made then would never hear of the end.
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, DataChannelInit init = {});

  // Local candidates as gathered; std::nullopt once gathering is complete.
  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> cb);
  // Channels that the remote side opened.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  // Every state the connection goes through, in order, each change once: `failed` at most once,
  // `closed` at most once and last (after `failed` only `closed` may follow). `closed` also comes
  // when the remote side closed its connection, `failed` when ICE or DTLS failed or the SCTP
  // association gave up; webrtcbin's own state stays "connected" in some of these cases.
  void on_state_change(std::function<void(PeerConnectionState)> cb);

  // The current state: the reported end once the connection ended, `closed` after close().
  PeerConnectionState state() const;

  // Stops the connection now (idempotent): see the rules at the top of this file.
  void close();

 private:
  std::shared_ptr<Core> core_;
};

// One per session: initialises GStreamer (once per process) and creates peer connections whose
// callbacks are posted to `executor`.
namespace detail {
class IceNames;
}

class Api {
 public:
  explicit Api(boost::asio::any_io_executor executor, ApiOptions options = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Builds the connection with the ICE servers whose addresses are known now; it never waits for
  // a name lookup. Host names are looked up in the background (one lookup thread per name, at most
  // kMaxIceLookups at once) and the answers kept, an address for kIceNameKeep and a failure for
  // kIceNameFailureKeep; an older answer is still used while a fresh lookup runs. A server whose
  // name has no answer yet is left out of this connection (a debug line), one whose name does not
  // resolve too (a warning). Throws Error for a URL it cannot use (unknown scheme, malformed) or
  // when webrtcbin refuses it.
  boost::asio::awaitable<std::shared_ptr<PeerConnection>> create_peer_connection(Configuration config);

  // Starts the lookups of the host names in `config` (for the connections to come), at once.
  void look_up_ice_servers(const Configuration& config);

  // The addresses ICE gathers on (ApiOptions::local_addresses or the host's IPv4 addresses).
  const std::vector<std::string>& local_addresses() const;

 private:
  boost::asio::any_io_executor executor_;
  ApiOptions options_;
  std::shared_ptr<detail::IceNames> names_;
};

inline constexpr std::chrono::minutes kIceNameKeep{5};
inline constexpr std::chrono::seconds kIceNameFailureKeep{30};
inline constexpr std::size_t kMaxIceLookups = 8;

// For the end of a process: waits for every task still running on GStreamer's task pools, then
// keeps each idle pool thread of GLib parked until the process ends. Left alone, GLib ends an idle
// pool thread at a time of its own (once more are idle than it keeps, or after some seconds idle),
// and a thread that ends while the process exits runs its thread-exit handlers (OpenSSL's among
// them) against libraries already torn down, and comes and goes under a leak checker that stops
// every thread for its final scan. GStreamer stays initialised (gst_deinit is never called: it
// cannot be initialised again in the same process), so a later Api still works; its pool threads
// are then no longer ended when idle.
//
// The pipelines of closed connections are stopped first (each within 5 s); when one of them was
// left because it could not stop, GStreamer's tasks are not waited for (its streaming threads
// never end), and a warning says so.
//
// The caller guarantees that nothing of this layer is in use any more: every PeerConnection is
// closed or released, so no running webrtcbin pipeline is left (the call would wait for its
// streaming threads, for good); every Api, PeerConnection and DataChannel handle is released; and no other
// thread calls into this layer meanwhile. The one harmless exception is a DataChannel of a
// connection already closed: its calls fail without reaching GStreamer, and releasing it later only
// drops a reference. Does nothing when GStreamer was never initialised (no Api was made); calling it
// again is harmless.
void prepare_for_exit();

}  // namespace rtc
