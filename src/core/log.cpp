#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kv::log {

namespace {

std::optional<Level> parse_level(std::string_view s, bool& off) {
  off = false;
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  if (eq("error")) return Level::error;
  if (eq("warn")) return Level::warn;
  if (eq("info")) return Level::info;
  if (eq("debug")) return Level::debug;
  if (eq("trace")) return Level::trace;
  if (eq("off")) {
    off = true;
    return Level::error;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A target directive covers the target itself and every module path below it ("a::b" covers "a::b::c").
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::atomic<bool> g_installed{false};
// Written once before g_installed is set, and never destroyed: a thread still at work while the
// process exits (a detached loop, a pool) may log after static destructors have run.
Filter& g_filter = *new Filter;
bool g_color = false;
std::mutex g_out_mutex;

// Writes all of `s`, resuming after a signal; any other failure (EPIPE above all: SIGPIPE is
// ignored, so a closed pipe shows up here) drops the rest of the line.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The length of the valid UTF-8 sequence (RFC 3629 section 4: no overlong forms, no surrogates,
// nothing above U+10FFFF) at the start of `s`, with its scalar value; 0 when there is none.
size_t utf8_sequence(std::string_view s, uint32_t& scalar) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    scalar = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, scalar = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, scalar = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, scalar = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    scalar = (scalar << 6) | (b(i) & 0x3F);
  }
  if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
  return len;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t scalar = 0;
    const size_t len = utf8_sequence(text, scalar);
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (len == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      text.remove_prefix(1);
      continue;
    }
    if (scalar == '\n') {
      out += keep_line_feeds ? "\n" : "\\n";
    } else if (scalar == '\t') {
      out += "\\t";
    } else if (scalar == '\r') {
      out += "\\r";
    } else if (scalar < 0x20 || scalar == 0x7F) {
      out += "\\x";
      out += hex[scalar >> 4];
      out += hex[scalar & 15];
    } else if (scalar >= 0x80 && scalar <= 0x9F) {
      out += "\\u{";
      out += hex[scalar >> 4];
      out += hex[scalar & 15];
      out += '}';
    } else {
      out.append(text.data(), len);
    }
    text.remove_prefix(len);
  }
  return out;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (!d.empty()) {
      Directive dir;
      size_t eq = d.find('=');
      bool off = false;
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(d, off);
        if (lvl) {
          dir.level = *lvl;
        } else if (valid_target(d)) {
          // A bare target means "everything of that target".
          dir.target = std::string(d);
          dir.level = Level::trace;
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view t = d.substr(0, eq);
        auto lvl = parse_level(d.substr(eq + 1), off);
        if (!lvl || !valid_target(t)) return std::nullopt;
        dir.target = std::string(t);
        dir.level = *lvl;
      }
      dir.off = off;
      f.directives_.push_back(std::move(dir));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (!any) return std::nullopt;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The longest matching target wins; among equals, the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || best->off) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

void init_logging(bool verbose) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) fatal("Unable to install global subscriber");
  std::optional<Filter> filter;
  if (const char* env = std::getenv("KEVANTOR_LOG")) filter = Filter::parse(env);
  if (!filter) filter = Filter::parse(verbose ? "debug" : "info");
  g_filter = *filter;
  const char* nc = std::getenv("NO_COLOR");
  g_color = !(nc && *nc);
}

bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  return g_filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line;
  line.reserve(96 + message.size());
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (g_color) {
    line += level_color(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += "\x1b[0m: ";
  } else {
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  // The system's own messages hold no control characters and pass unchanged; text from outside
  // (a tracker address in a message, an error text, a peer's reason in a field) is escaped.
  line += escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += escape_controls(f.value);
  }
  line += '\n';
  print_line(line);
}

void print_line(std::string_view text) {
  std::lock_guard lock(g_out_mutex);
  write_all(STDOUT_FILENO, text);
}

void fatal(std::string_view text) {
  std::string s(text);
  s += '\n';
  write_all(STDERR_FILENO, s);
  std::_Exit(101);
}

}  // namespace kv::log
