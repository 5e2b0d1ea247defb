// Outside text on the console: control characters are escaped, ordinary text is not touched, and
// a closed standard output costs a line, not the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace {

using kv::log::escape_controls;

TEST(LogEscape, ControlsAreEscapedAndOrdinaryTextIsNot) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text 1.0-beta_2 @x ~/a\\b", "plain text 1.0-beta_2 @x ~/a\\b"},  // backslash kept
      {"中文软件 ñ \u00a0 \U0001F600", "中文软件 ñ \u00a0 \U0001F600"},        // U+00A0 is not C1
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1b[31m\\x7f"},
      {"\u0085 \u009b2J", "\\u{85} \\u{9b}2J"},  // C1, encoded in UTF-8
      // Bytes that are not UTF-8: a lone C1 byte (a CSI on some terminals), a cut sequence, an
      // overlong NUL, a surrogate, a lead byte beyond U+10FFFF.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      {"\xc0\x80", "\\xc0\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  // Escaped text holds no control characters, so escaping it again changes nothing.
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.out), c.out);
  // A report keeps its own line feeds and nothing else.
  EXPECT_EQ(escape_controls("a\n\nCaused by:\n    b\x1b[2J\tc\r\u009b", true),
            "a\n\nCaused by:\n    b\\x1b[2J\\tc\\r\\u{9b}");
}

// Reads what is in the pipe now.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogOutput, HostileFieldStaysOnItsLineAndAClosedPipeIsSurvived) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("KEVANTOR_LOG");
  kv::log::init_logging(false);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);

  kv::log::warn(kv::log::kApp, "拉取失败 (tracker http://t\n2099-01-01T00:00:00Z ERROR x: forged)",
                {{"name", "evil\x1b[2J\nINFO"}, {"n", "中文"}});
  std::string out = drain(p[0]);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(
      out.find(
          " WARN kevantor_p2p_client: 拉取失败 (tracker http://t\\n2099-01-01T00:00:00Z ERROR x: forged) "
          "name=evil\\x1b[2J\\nINFO n=中文\n"),
      std::string::npos)
      << out;

  // The reader goes away: the line is dropped and nothing else happens (no throw, no SIGPIPE
  // death: the program ignores SIGPIPE at start, as this test does).
  std::signal(SIGPIPE, SIG_IGN);
  ::close(p[0]);
  kv::log::print_line("dropped\n");
  kv::log::info(kv::log::kApp, "dropped too");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(p[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
