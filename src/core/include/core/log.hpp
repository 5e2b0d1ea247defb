// Structured console logging: events with a level, a target, a message and named fields, one line
// each on standard output. The filter is built once at start-up from KEVANTOR_LOG (directives: a
// level, or target=level, comma-separated; a target directive covers that module path and all below
// it), else "debug" with --verbose, else "info".
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Targets of the system's own events.
inline constexpr std::string_view kApp = "kevantor_p2p_client";
inline constexpr std::string_view kDownloader = "kevantor_p2p_client::downloader";
inline constexpr std::string_view kWebrtc = "kevantor_p2p_client::webrtc";
inline constexpr std::string_view kP2p = "kevantor_p2p_client::p2p";
inline constexpr std::string_view kStore = "kevantor_p2p_client::store";
inline constexpr std::string_view kTracker = "kevantor_p2p_client::tracker";

// One named field of an event, already in its display form (written bare, without quotes).
struct Field {
  std::string_view name;
  std::string value;
};

// A parsed filter: directives in the order given; the most specific matching target wins.
class Filter {
 public:
  // Parses "info", "kevantor_p2p_client::downloader=debug,warn", ...; nullopt when it does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;         // the most verbose level let through; 0 = off
    bool off = false;
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide logger (init_logging). A second call is a fatal stop.
void init_logging(bool verbose);
// For tests and the library bridges: is an event of this level and target written?
bool enabled(Level level, std::string_view target);
// Writes one event as one line on standard output when the filter lets it through.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::debug, target, message, f);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::trace, target, message, f);
}

// Writes a whole line (with its line feed) to standard output in one write, so that result lines
// and log lines from different threads never interleave within a line. A line that cannot be
// written (standard output closed, a pipe whose reader is gone: EPIPE) is dropped, silently.
void print_line(std::string_view text_with_newline);

// Outside text (tracker replies, peer data, paths) made safe for a terminal, so that it can neither
// start a line of its own nor send escape sequences: line feed, tab and carriage return become
// "\n", "\t" and "\r"; the other C0 controls, DEL and bytes that are not part of valid UTF-8
// become "\xHH" (two lower-case hex digits, "\x1b" for ESC); the C1 controls U+0080..U+009F become
// "\u{HH}" ("\u{9b}"). Everything else, the backslash and Chinese included, is copied unchanged, so
// ordinary text keeps its bytes and its width. Event messages and field values, and result lines,
// pass through it. With `keep_line_feeds`, line feeds are kept as they are (for a report whose
// lines are its own form: the exit report of a failed command) and everything else is escaped.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

// Fatal stop: writes the text on standard error and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view text);

}  // namespace kv::log
