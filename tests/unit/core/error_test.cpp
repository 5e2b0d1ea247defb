/*
 * Checks how kv::Error renders its chain of context messages, both on one line and as a multi-line
 * report. It also covers how an OS error code or a foreign exception becomes an Error, and how
 * kv::log::Filter parses level directives and matches targets.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace {

TEST(Error, OneLineAndMultiLineForms) {
  kv::Error bare("启动失败");
  EXPECT_EQ(bare.multi_line(), "启动失败");
  auto one = kv::Error("inner").context("outer");
  EXPECT_EQ(one.one_line(), "outer: inner");
  EXPECT_EQ(one.multi_line(), "outer\n\nCaused by:\n    inner");
  auto two = kv::Error("listen error").context("QUIC 监听失败").context("启动 P2P 节点失败");
  EXPECT_EQ(two.message(), "启动 P2P 节点失败");
  EXPECT_EQ(two.multi_line(), "启动 P2P 节点失败\n\nCaused by:\n    0: QUIC 监听失败\n    1: listen error");
  auto multi = kv::Error("line1\nline2").context("a").context("b");
  // Continuation lines of a multi-line cause are indented to line up under the text after the
  // index, not under the index itself.
  EXPECT_EQ(multi.multi_line(), "b\n\nCaused by:\n    0: a\n    1: line1\n       line2");
  EXPECT_EQ(kv::Error("x\ny").context("c").multi_line(), "c\n\nCaused by:\n    x\n    y");
  kv::Error e("c11");
  for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  // Twelve messages leave eleven causes, indexed 0 to 10. Indices are right-aligned in one width,
  // so "10" is preceded by three spaces where single digits have four.
  EXPECT_NE(e.multi_line().find("\n   10: c11"), std::string::npos);
}

TEST(Error, OsErrorsReadLikeTheOperatingSystem) {
  auto e = kv::io_error(std::error_code(ENOENT, std::generic_category()));
  // The message is the system's text followed by the raw errno value in parentheses.
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  auto wrapped = kv::to_error(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(wrapped.message(), "boom");
}

TEST(LogFilter, DirectivesAndTargets) {
  using kv::log::Filter;
  using kv::log::Level;
  // An empty spec, a directive with no target, or an unknown level name makes `parse` return an
  // empty result.
  EXPECT_FALSE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse("=info"));
  EXPECT_FALSE(Filter::parse("a=loud"));
  auto f = Filter::parse("warn,kevantor_p2p_client::downloader=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::debug, "kevantor_p2p_client::downloader"));
  EXPECT_TRUE(f->enabled(Level::debug, "kevantor_p2p_client::downloader::inner"));
  EXPECT_FALSE(f->enabled(Level::debug, "kevantor_p2p_client::downloaderx"));
  EXPECT_FALSE(f->enabled(Level::info, "kevantor_p2p_client"));
  EXPECT_TRUE(f->enabled(Level::warn, "libp2p"));
  auto info = Filter::parse("info");
  EXPECT_TRUE(info->enabled(Level::info, "anything"));
  EXPECT_FALSE(info->enabled(Level::debug, "anything"));
}

}  // namespace
