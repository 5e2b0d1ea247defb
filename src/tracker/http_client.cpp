// The Beast side of the HTTP client. All of Beast's and Asio's heavy templates used by the tracker
// client are instantiated in this one translation unit.
#include "tracker/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/platform.hpp"
#include "http_status/status.hpp"

namespace kv::tracker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxIdlePerOrigin = 4;
constexpr uint32_t kHeaderLimit = 64 * 1024;
// The read buffer of a connection holds a header block or a chunk-size line at most (body bytes
// pass through it): Beast bounds neither the length of a chunk-size line nor its extensions, so the
// buffer itself is bounded, and a peer that sends an endless line fails the read instead of
// growing it.
constexpr size_t kReadBufferLimit = 1 << 20;

// Where a connection goes: requests to the same origin may share one.
struct Origin {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  bool operator==(const Origin&) const = default;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One open connection, plain or TLS, with the read buffer that belongs to it.
struct Connection {
  Origin origin;
  asio::any_io_executor executor;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer{kReadBufferLimit};
  bool reused = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection is usable when the peer has neither closed it nor sent anything unasked.
  bool still_open() {
    auto& sock = lowest().socket();
    if (!sock.is_open() || buffer.size() != 0) return false;
    return os::idle_socket_intact(sock.native_handle());
  }
};

// The text of a transport failure, without any request data.
Error transport_error(const boost::system::error_code& ec, SSL* ssl_handle = nullptr) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error("operation timed out");
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return Error("connection closed before message completed");
  if (ec.category() == boost::system::system_category())
    return io_error(std::error_code(ec.value(), std::system_category()));
  std::string text = ec.message();
  if (ssl_handle) {
    long res = SSL_get_verify_result(ssl_handle);
    if (res != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(res));
  }
  return Error(text);
}

// Percent-encodes the bytes that may not appear in a URI (controls, space, non-ASCII and a few
// delimiters), the way browsers and common HTTP clients accept a typed URL.
std::string normalise_url(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    bool bad = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
               c == '`' || c == '{' || c == '|' || c == '}';
    if (bad) {
      out += '%';
      hex::append(out, c, hex::Case::upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

using boost::system::error_code;

// Every asynchronous step reports its error code instead of throwing, so that no coroutine here
// awaits inside a try block.
constexpr auto kAwaitCode = asio::as_tuple(asio::use_awaitable);

template <class Stream>
awaitable<error_code> write_request(Stream& s, http::request<http::string_body>& req) {
  auto r = co_await http::async_write(s, req, kAwaitCode);
  co_return std::get<0>(r);
}

template <class Stream>
awaitable<error_code> read_header(Stream& s, beast::flat_buffer& buf,
                                  http::response_parser<http::string_body>& p) {
  auto r = co_await http::async_read_header(s, buf, p, kAwaitCode);
  co_return std::get<0>(r);
}

template <class Stream>
awaitable<error_code> read_rest(Stream& s, beast::flat_buffer& buf,
                                http::response_parser<http::string_body>& p) {
  // Beast sizes each read by the buffer's free capacity (at least 512 bytes): give it room for large
  // reads, or a chunk body arrives in thousands of tiny reads.
  buf.reserve(64 * 1024);
  auto r = co_await http::async_read(s, buf, p, kAwaitCode);
  co_return std::get<0>(r);
}

// Storage for a reply body could not be had: reported as its own error, never an abort.
const error_code kOutOfMemory = make_error_code(boost::system::errc::not_enough_memory);

// Grows `body` to `size` bytes; false when the memory cannot be had.
bool grow(std::string& body, size_t size) {
  try {
    body.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Reads a body of known length straight into `body`, in reads as large as the socket has data for
// (the parser's own body reads are capped at 64 KiB each, and each costs a system call or two).
// The bytes already in `buf` come first; anything in `buf` past the body is left there. Storage
// grows with the bytes that arrive, not with the length announced.
template <class Stream>
awaitable<error_code> read_sized_body(Stream& s, beast::flat_buffer& buf, uint64_t length,
                                      std::string& body) {
  constexpr uint64_t kStep = 8u << 20;
  body.clear();
  const uint64_t buffered = std::min<uint64_t>(buf.size(), length);
  if (!grow(body, static_cast<size_t>(buffered))) co_return kOutOfMemory;
  auto head = buf.data();
  std::memcpy(body.data(), head.data(), static_cast<size_t>(buffered));
  buf.consume(static_cast<size_t>(buffered));
  while (body.size() < length) {
    const size_t at = body.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, kStep));
    if (!grow(body, at + n)) co_return kOutOfMemory;
    auto r = co_await asio::async_read(s, asio::buffer(body.data() + at, n), kAwaitCode);
    if (std::get<0>(r)) {
      body.resize(at + std::get<1>(r));
      co_return std::get<0>(r);
    }
  }
  co_return error_code();
}

}  // namespace

// ----- client state ------------------------------------------------------------------------------

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  ssl::context tls_ctx{ssl::context::tls_client};
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;

  explicit Impl(std::chrono::milliseconds t) : timeout(t) {
    boost::system::error_code ec;
    tls_ctx.set_default_verify_paths(ec);
    if (ec) throw Error(ec.message()).context("error building HTTP client");
    tls_ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) throw Error(ec.message()).context("error building HTTP client");
    if (SSL_CTX_set_min_proto_version(tls_ctx.native_handle(), TLS1_2_VERSION) != 1)
      throw Error("cannot require TLS 1.2").context("error building HTTP client");
    tls_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  }

  // An idle connection to `origin` bound to `ex`, when one is still open.
  std::unique_ptr<Connection> take(const Origin& origin, const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->origin != origin || idle[i]->executor != ex) continue;
      auto conn = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (conn->still_open()) {
        conn->reused = true;
        return conn;
      }
    }
    return nullptr;
  }

  void put_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    size_t same = 0;
    for (auto& c : idle)
      if (c->origin == conn->origin) ++same;
    if (same < kMaxIdlePerOrigin) idle.push_back(std::move(conn));
  }
};

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::string_body>> parser;
  Clock::time_point deadline;
  bool body_taken = false;
  bool body_read = false;  // the body was read past the parser, to its announced length

  // Returns the connection to the pool once its exchange has fully completed.
  void finish() {
    if (conn && (parser->is_done() || body_read) && parser->keep_alive()) client->put_back(std::move(conn));
    conn.reset();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() {
  // A reply whose body was never read still has its body on the wire: the connection is closed,
  // unless nothing was left to read.
  if (impl_ && impl_->conn) impl_->finish();
}

unsigned HttpResponse::status() const {
  return impl_->parser->get().result_int();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const auto& fields = impl_->parser->get();
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

namespace {

// The error of a body read: the transport failure, or the reason the body was refused.
Error body_error(const error_code& ec, uint64_t limit) {
  if (ec == http::error::body_limit)
    return Error("request or response body error",
                 Error("response body exceeds the limit of " + std::to_string(limit) + " bytes"));
  if (ec == kOutOfMemory)
    return Error("request or response body error", Error("out of memory while reading the response body"));
  return Error("request or response body error", transport_error(ec));
}

}  // namespace

awaitable<std::string> HttpResponse::read_body(uint64_t limit) {
  Impl* im = impl_.get();
  if (im->body_taken || !im->conn) throw Error("response body already read");
  im->body_taken = true;
  auto length = im->parser->content_length();
  if (length && *length > limit) {
    // Refused on the announcement alone: nothing of the body is read, and the connection, with the
    // body still on the wire, is closed.
    im->conn.reset();
    throw body_error(http::error::body_limit, limit);
  }
  if (!im->parser->is_done() && length && !im->parser->chunked()) {
    Connection& conn = *im->conn;
    conn.lowest().expires_at(im->deadline);
    std::string body;
    error_code ec;
    if (conn.tls)
      ec = co_await read_sized_body(*conn.tls, conn.buffer, *length, body);
    else
      ec = co_await read_sized_body(*conn.plain, conn.buffer, *length, body);
    if (ec) {
      im->conn.reset();
      throw body_error(ec, limit);
    }
    conn.lowest().expires_never();
    im->body_read = true;
    im->finish();
    co_return body;
  }
  if (!im->parser->is_done()) {
    // A chunked body, or one that runs to the end of the connection: the parser counts its bytes
    // (chunk sizes as they are announced) against the limit.
    im->parser->body_limit(limit);
    Connection& conn = *im->conn;
    conn.lowest().expires_at(im->deadline);
    error_code ec;
    if (conn.tls)
      ec = co_await read_rest(*conn.tls, conn.buffer, *im->parser);
    else
      ec = co_await read_rest(*conn.plain, conn.buffer, *im->parser);
    if (ec) {
      im->conn.reset();
      throw body_error(ec, limit);
    }
    conn.lowest().expires_never();
  }
  std::string body = std::move(im->parser->get().body());
  im->finish();
  co_return body;
}

// ----- sending -----------------------------------------------------------------------------------

namespace {

struct Target {
  Origin origin;
  std::string host_header;
  std::string target;
  std::string display;  // the URL as parsed, for error texts
};

Target parse_target(const std::string& url_text) {
  const std::string normalised = normalise_url(url_text);  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(normalised);
  if (!parsed) {
    std::string why = url_text.empty() || url_text.front() == '/'
                          ? "relative URL without a base"
                          : "invalid URL: " + parsed.error().message();
    throw Error(why).context("builder error");
  }
  boost::urls::url url(*parsed);
  Target t;
  if (url.scheme_id() == boost::urls::scheme::https)
    t.origin.tls = true;
  else if (url.scheme_id() != boost::urls::scheme::http)
    throw Error("URL scheme is not allowed").context("builder error");
  if (!url.has_authority() || url.encoded_host().empty()) throw Error("empty host").context("builder error");
  t.origin.host = url.host_address();
  t.origin.port =
      url.has_port() && !url.port().empty() ? std::string(url.port()) : (t.origin.tls ? "443" : "80");
  t.host_header = std::string(url.encoded_host_and_port());
  if (url.has_port() && url.port().empty()) t.host_header.pop_back();  // "host:" with no digits
  std::string path = std::string(url.encoded_path());
  if (path.empty()) path = "/";
  t.target = path;
  if (url.has_query()) t.target += "?" + std::string(url.encoded_query());
  url.remove_fragment();
  t.display = std::string(url.buffer());
  return t;
}

// A request checked and serialised, ready to be sent (shared with the sending coroutine).
struct Prepared {
  Target target;
  http::request<http::string_body> req;
  bool may_retry = false;
};

// Opens a connection to `origin` into `out`; the failure, if any, as the error to report.
awaitable<std::optional<Error>> open_connection(HttpClient::Impl& client, const Origin& origin,
                                                Clock::time_point deadline,
                                                std::unique_ptr<Connection>& out) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Connection>();
  conn->origin = origin;
  conn->executor = ex;

  tcp::resolver resolver(ex);
  error_code ec;
  asio::ip::make_address(origin.host, ec);
  const bool is_ip = !ec;
  auto flags = is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto resolved = co_await resolver.async_resolve(origin.host, origin.port, flags, kAwaitCode);
  if (std::get<0>(resolved)) co_return transport_error(std::get<0>(resolved));
  // Name resolution is not interruptible; its time still counts against the deadline.
  if (Clock::now() >= deadline) co_return transport_error(beast::error::timeout);

  if (origin.tls) {
    conn->tls = std::make_unique<TlsStream>(ex, client.tls_ctx);
    SSL* h = conn->tls->native_handle();
    // Server Name Indication carries host names only (RFC 6066 section 3).
    if (!is_ip && !SSL_set_tlsext_host_name(h, origin.host.c_str()))
      co_return Error("cannot set TLS server name");
    conn->tls->set_verify_callback(ssl::host_name_verification(origin.host));
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
  }
  conn->lowest().expires_at(deadline);
  auto connected = co_await conn->lowest().async_connect(std::get<1>(resolved), kAwaitCode);
  if (std::get<0>(connected)) co_return transport_error(std::get<0>(connected));
  if (conn->tls) {
    auto shaken = co_await conn->tls->async_handshake(ssl::stream_base::client, kAwaitCode);
    if (std::get<0>(shaken)) co_return transport_error(std::get<0>(shaken), conn->tls->native_handle());
  }
  out = std::move(conn);
  co_return std::nullopt;
}

// One exchange on one connection: write the request, read the status line and headers.
awaitable<error_code> exchange(Connection& conn, http::request<http::string_body>& req,
                               http::response_parser<http::string_body>& parser, Clock::time_point deadline) {
  conn.lowest().expires_at(deadline);
  error_code ec;
  if (conn.tls) {
    ec = co_await write_request(*conn.tls, req);
    if (!ec) ec = co_await read_header(*conn.tls, conn.buffer, parser);
  } else {
    ec = co_await write_request(*conn.plain, req);
    if (!ec) ec = co_await read_header(*conn.plain, conn.buffer, parser);
  }
  co_return ec;
}

bool is_stale_connection_error(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

awaitable<HttpResponse> send_prepared(std::shared_ptr<HttpClient::Impl> client, std::shared_ptr<Prepared> p) {
  const auto deadline = Clock::now() + client->timeout;
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> conn = client->take(p->target.origin, ex);
  for (int round = 0;; ++round) {
    auto parser = std::make_unique<http::response_parser<http::string_body>>();
    parser->body_limit(boost::none);
    parser->header_limit(kHeaderLimit);
    std::optional<Error> failure;
    bool stale = false;
    if (!conn) failure = co_await open_connection(*client, p->target.origin, deadline, conn);
    if (!failure) {
      error_code ec = co_await exchange(*conn, p->req, *parser, deadline);
      if (!ec) {
        conn->lowest().expires_never();
        auto impl = std::make_unique<HttpResponse::Impl>();
        impl->client = client;
        impl->conn = std::move(conn);
        impl->parser = std::move(parser);
        impl->deadline = deadline;
        co_return HttpResponse(std::move(impl));
      }
      // A kept-alive connection that the server closed while idle fails before any reply byte.
      stale = conn->reused && !parser->got_some() && is_stale_connection_error(ec);
      failure = transport_error(ec, conn->tls ? conn->tls->native_handle() : nullptr);
      conn.reset();
    }
    // Such a failure sends an idempotent request once more, on a fresh connection.
    if (stale && p->may_retry && round == 0 && Clock::now() < deadline) continue;
    throw Error("error sending request for url (" + p->target.display + ")", *failure);
  }
}

}  // namespace

awaitable<HttpResponse> HttpClient::send(HttpRequest request) const {
  // Everything that can be checked is checked here, before a coroutine starts or a byte is sent.
  auto p = std::make_shared<Prepared>();
  p->target = parse_target(request.url);
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) throw Error("failed to parse header name");
    if (!is_valid_header_value(value)) throw Error("failed to parse header value");
  }
  p->may_retry = request.method == Method::get;
  auto& req = p->req;
  req.method(request.method == Method::post ? http::verb::post : http::verb::get);
  req.target(p->target.target);
  req.version(11);
  req.set(http::field::host, p->target.host_header);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.method == Method::post || !request.body.empty()) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }
  return send_prepared(impl_, std::move(p));
}

std::chrono::milliseconds HttpClient::timeout() const {
  return impl_->timeout;
}

size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

HttpClient build_http_client() {
  return HttpClient(std::make_shared<HttpClient::Impl>(kRequestTimeout));
}

namespace testing {
HttpClient build_http_client_with_timeout(std::chrono::milliseconds timeout) {
  return HttpClient(std::make_shared<HttpClient::Impl>(timeout));
}
}  // namespace testing

// ----- small helpers -----------------------------------------------------------------------------

std::string status_text(unsigned code) {
  return http_status::status_line_text(code);
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::optional<std::string> header_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*raw);
}

}  // namespace kv::tracker
