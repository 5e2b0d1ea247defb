#include "store/pool.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace kv::store {

namespace asio = boost::asio;

// The counting semaphore: a buffered channel holding one message per free permit. Taking a permit
// receives a message (waiting asynchronously while the buffer is empty); giving one back sends it.
// At most `permits` are ever out, so a give-back always finds room. Closing the channel makes every
// waiting and later receive fail.
struct ConnPool::Semaphore {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel;

  explicit Semaphore(size_t permits) : channel(asio::any_io_executor(asio::system_executor()), permits) {
    for (size_t i = 0; i < permits; ++i) channel.try_send(boost::system::error_code{});
  }
  void release() noexcept { channel.try_send(boost::system::error_code{}); }
};

// ---- settings -------------------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 scalar at `s[i]`, advancing `i`; nullopt on malformed input.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<uint64_t> env_setting(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return parse_setting(raw);
}

}  // namespace

std::optional<uint64_t> parse_setting(std::string_view raw) {
  // Decode the whole value first: text that is not UTF-8 is invalid even around the digits.
  std::u32string cps;
  for (size_t i = 0; i < raw.size();) {
    auto cp = decode_utf8(raw, i);
    if (!cp) return std::nullopt;
    cps.push_back(*cp);
  }
  size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  if (b < e && cps[b] == U'+') ++b;
  if (b == e) return std::nullopt;
  uint64_t v = 0;
  for (size_t k = b; k < e; ++k) {
    char32_t c = cps[k];
    if (c < U'0' || c > U'9') return std::nullopt;
    uint64_t d = c - U'0';
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

PoolSettings read_pool_settings() {
  PoolSettings s;
  if (auto v = env_setting("KEVANTOR_DB_CONNS"))
    s.permits = static_cast<size_t>(std::clamp<uint64_t>(*v, 1, 16));
  if (auto v = env_setting("KEVANTOR_DB_IDLE")) s.max_idle = *v;
  return s;
}

// ---- database -------------------------------------------------------------------------------------

std::shared_ptr<const Database> Database::open(std::string path) {
  // One connection proves the file can be opened (and creates it); the pool makes its own.
  Connection probe = Connection::open(path);
  return std::shared_ptr<const Database>(new Database(std::move(path)));
}

// ---- pool -----------------------------------------------------------------------------------------

ConnPool::ConnPool(std::shared_ptr<const Database> db, PoolSettings settings, asio::any_io_executor blocking)
    : db_(std::move(db)),
      blocking_(std::move(blocking)),
      permits_(std::clamp<size_t>(settings.permits, 1, 16)),
      sem_(std::make_unique<Semaphore>(permits_)),
      max_idle_(settings.max_idle) {}

ConnPool::~ConnPool() = default;

size_t ConnPool::idle_count() const {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

void ConnPool::close() {
  sem_->channel.close();
}

std::optional<Connection> ConnPool::take_idle() {
  std::lock_guard lock(idle_mu_);
  if (idle_poisoned_ || idle_.empty()) return std::nullopt;
  Connection c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void ConnPool::give_back(Connection conn) {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_poisoned_ && idle_.size() < max_idle_) {
      try {
        idle_.push_back(std::move(conn));
      } catch (...) {
        idle_poisoned_ = true;
      }
      return;
    }
  }
  // `conn` closes here, outside the lock.
}

std::shared_ptr<ConnPool> new_conn_pool(std::shared_ptr<const Database> db, asio::any_io_executor blocking) {
  return new_conn_pool(std::move(db), read_pool_settings(), std::move(blocking));
}

std::shared_ptr<ConnPool> new_conn_pool(std::shared_ptr<const Database> db, PoolSettings settings,
                                        asio::any_io_executor blocking) {
  return std::make_shared<ConnPool>(std::move(db), settings, std::move(blocking));
}

// ---- guard ----------------------------------------------------------------------------------------

ConnGuard::Permit& ConnGuard::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (sem) sem->release();
    sem = o.sem;
    o.sem = nullptr;
  }
  return *this;
}

ConnGuard::Permit::~Permit() {
  if (sem) sem->release();
}

void ConnGuard::release() noexcept {
  if (conn_) {
    Connection c = std::move(*conn_);
    conn_.reset();
    pool_->give_back(std::move(c));
  }
}

ConnGuard& ConnGuard::operator=(ConnGuard&& other) noexcept {
  if (this != &other) {
    release();
    permit_ = Permit();
    pool_ = std::move(other.pool_);
    permit_ = std::move(other.permit_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
  }
  return *this;
}

ConnGuard::~ConnGuard() {
  release();
}

Connection& ConnGuard::conn() {
  if (!conn_) log::fatal("ConnGuard 已归还");
  return *conn_;
}

awaitable<ConnGuard> acquire_conn(std::shared_ptr<ConnPool> pool) {
  boost::system::error_code ec;
  co_await pool->sem_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error("连接池已关闭");
  ConnGuard::Permit permit(pool->sem_.get());

  if (auto reused = pool->take_idle()) co_return ConnGuard(pool, std::move(permit), std::move(*reused));

  // Connecting touches the file: keep it off the runtime's threads. On failure the permit goes back
  // as `permit` is destroyed.
  auto connect = [db = pool->db_]() -> Connection {
    Connection c;
    try {
      c = db->connect();
    } catch (const Error& e) {
      throw Error("connect 失败: " + e.message());
    }
    try {
      c.execute("PRAGMA busy_timeout = 5000");
    } catch (const Error& e) {
      throw Error("设 busy_timeout 失败: " + e.message());
    }
    return c;
  };
  Connection conn = co_await rt::spawn_blocking(pool->blocking_, std::move(connect));
  co_return ConnGuard(pool, std::move(permit), std::move(conn));
}

}  // namespace kv::store
