// The HTTP client that every tracker call goes through: HTTP/1.1 over plain TCP or TLS, one
// exchange per request, on Boost.Beast with coroutines.
//
// What it guarantees:
// - https: TLS 1.2 or newer, the server certificate verified against the system trust store (so
//   SSL_CERT_FILE / SSL_CERT_DIR can add a CA) and checked against the URL's host name or IP
//   address, SNI sent for host names. Verification cannot be switched off.
// - Keep-alive: a connection whose exchange completed cleanly is kept and reused for the next
//   request to the same origin (scheme, host, port) from the same executor. Concurrent requests
//   open further connections; the pool is guarded by a mutex.
// - One overall deadline per request (kRequestTimeout unless a test says otherwise), from name
//   resolution and connecting to the last byte of the reply body.
// - Header names and values are validated before anything is sent; CR, LF and other control bytes
//   are refused with "failed to parse header value", so nothing can be smuggled into a request.
// - Redirects are never followed: a 3xx reply is returned like any other status. Requests that
//   carry a token or an admin key therefore never reach another origin.
// - Error texts name the URL and the transport failure, never a header value.
//
// Lifetime: pooled connections are bound to the I/O context of the coroutine that opened them
// (and are reused only from that executor). Drop the client and its replies before that context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::tracker {

using boost::asio::awaitable;

// Overall limit of one request: connect, send, wait, read the last body byte.
inline constexpr std::chrono::seconds kRequestTimeout{20};

enum class Method { get, post };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  Method method = Method::get;
  std::string url;     // absolute http:// or https:// URL; a fragment is dropped
  HeaderList headers;  // sent in this order, after Host (and Content-Length for a body)
  std::string body;    // sent with Content-Length; an empty body of a POST sends "Content-Length: 0"
};

class HttpClient;

// A reply whose status line and headers have arrived. The body is read only on request; a reply
// dropped before its body was read closes its connection instead of returning it to the pool.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  // The first value of a header (name compared case-insensitively), raw bytes; nullopt if missing.
  std::optional<std::string_view> header(std::string_view name) const;
  // Reads the whole body within the request's deadline, holding at most `limit` bytes: a body
  // announced or found to be longer is refused ("response body exceeds the limit of N bytes") as
  // soon as its Content-Length or its bytes say so. Throws kv::Error on a read failure, time-out,
  // refusal or exhausted memory. Call at most once.
  awaitable<std::string> read_body(uint64_t limit);

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A cheap handle: copies share one connection pool and TLS context. Dropping the last copy closes
// the pooled connections.
class HttpClient {
 public:
  // Sends the request and waits for the status line and headers. The URL and the headers are
  // checked at once, so these errors are thrown by the call itself, before anything is sent:
  // "builder error" (the URL does not parse or is not http/https) and "failed to parse header
  // value" / "failed to parse header name". A failed exchange is thrown by the awaited result:
  // "error sending request for url (URL)", caused by the transport failure.
  awaitable<HttpResponse> send(HttpRequest request) const;

  std::chrono::milliseconds timeout() const;
  // Connections currently idle in the pool (for tests).
  size_t idle_connections() const;

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A new client with the production time-out. Throws kv::Error when the TLS context cannot be built.
HttpClient build_http_client();

namespace testing {
// Tests only: the same client with a shorter overall time-out.
HttpClient build_http_client_with_timeout(std::chrono::milliseconds timeout);
}  // namespace testing

// "404 Not Found": the code, a space and the standard reason phrase, or "<unknown status code>".
std::string status_text(unsigned code);

// A value that may be sent as a header: every byte a tab, or >= 0x20 and not 0x7F.
bool is_valid_header_value(std::string_view value);
// A reply header value readable as text: every byte a tab or within 0x20..0x7E.
std::optional<std::string> header_text(std::optional<std::string_view> raw);

}  // namespace kv::tracker
