/*
 * Tests the command-line parser try_parse_cli, feeding it argument lists through parse(), which
 * puts a program path in front as in argv. A line that yields a Cli record is reduced by
 * describe() to a one-line string naming the command and its fields, then compared with a table. A
 * line that yields a ParseOutcome instead is checked for its exit code and for the text it put on
 * out or err. Refused lines must give exit code 2, empty output and a message. Help and version
 * requests give exit code 0 with the text on out.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kv::app {
namespace {

// Merges several lambdas into one visitor by inheriting each one's call operator, so std::visit
// runs the lambda whose parameter matches the alternative held.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets a braced list of lambdas deduce F... without naming the closure types.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// A compact description of a parsed line, so that a table can name the expected record.
std::string describe(const Cli& cli) {
  // std::visit needs a lambda for every alternative of cli.command, so a new command does not
  // compile here until it gets a case.
  std::string cmd = std::visit(
      overloaded{
          [](const CmdInit&) { return std::string("init"); },
          [](const CmdWhoami&) { return std::string("whoami"); },
          [](const CmdLogin& c) { return "login code=" + c.code; },
          [](const CmdApps&) { return std::string("apps"); },
          [](const CmdVersion& c) { return "version app=" + c.app; },
          [](const CmdDownload& c) {
            return fmt::format("download release={} seed={}", c.release_id, c.seed);
          },
          [](const CmdServe&) { return std::string("serve"); },
          [](const CmdWebrtc& c) {
            return fmt::format("webrtc signal={} room={} role={}", c.signal, c.room, c.role);
          },
          [](const CmdTasks& c) { return fmt::format("tasks limit={}", c.limit); },
          [](const CmdGc& c) {
            return fmt::format("gc dry={} cache={} download={}", c.dry_run, c.cache_days, c.download_days);
          },
      },
      cli.command);
  // The prefix always comes first, wherever -v stood on the line, so {"apps", "-v"} and {"-v",
  // "apps"} both describe as "-v apps".
  return (cli.verbose ? "-v " : "") + cmd;
}

// Takes the arguments by value so it can insert the program path in front; the table rows then
// list only what follows it.
std::variant<Cli, ParseOutcome> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/kevantor-downloader");
  return try_parse_cli(std::move(args));
}

// Brackets each argument so that spaces and empty arguments show in failure messages: {"login",
// "--code=-x y"} prints [login][--code=-x y].
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

struct Accepted {
  std::vector<std::string> args;
  std::string expected;
};

// The rows cover flags on either side of the command, the --opt=value and --opt value forms, the
// defaults (seed=true, room=kevantor, role=helper, limit=20, cache=30, download=90), the signed
// 64-bit limits at both ends and the largest unsigned 64-bit day count.
TEST(CommandLine, AcceptedLinesGiveTheirRecords) {
  const std::vector<Accepted> cases = {
      {{"init"}, "init"},
      {{"whoami"}, "whoami"},
      {{"-v", "apps"}, "-v apps"},
      {{"apps", "-v"}, "-v apps"},
      {{"apps", "--verbose"}, "-v apps"},
      {{"--verbose", "gc", "-v"}, "-v gc dry=false cache=30 download=90"},
      {{"login", "--code", "ABC-123"}, "login code=ABC-123"},
      {{"login", "--code=-x y"}, "login code=-x y"},
      {{"version", "MyApp"}, "version app=MyApp"},
      // A value equal to a command word is still the value.
      {{"version", "apps"}, "version app=apps"},
      {{"download", "R1"}, "download release=R1 seed=true"},
      {{"download", "R1", "--seed", "false"}, "download release=R1 seed=false"},
      {{"download", "--seed=true", "R1"}, "download release=R1 seed=true"},
      {{"serve"}, "serve"},
      {{"webrtc", "wss://h/ws/p2p"}, "webrtc signal=wss://h/ws/p2p room=kevantor role=helper"},
      // The scheme is the webrtc flow's to check, not the parser's.
      {{"webrtc", "http://h", "--room", "r1", "--role", "fetcher"},
       "webrtc signal=http://h room=r1 role=fetcher"},
      {{"tasks"}, "tasks limit=20"},
      {{"tasks", "--limit=-1"}, "tasks limit=-1"},
      {{"tasks", "--limit", "+5"}, "tasks limit=5"},
      {{"tasks", "--limit", "-5"}, "tasks limit=-5"},
      {{"tasks", "--limit", "010"}, "tasks limit=10"},  // decimal, never octal
      {{"tasks", "--limit=-9223372036854775808"}, "tasks limit=-9223372036854775808"},
      {{"tasks", "--limit", "9223372036854775807"}, "tasks limit=9223372036854775807"},
      {{"gc"}, "gc dry=false cache=30 download=90"},
      {{"gc", "--dry-run"}, "gc dry=true cache=30 download=90"},
      {{"gc", "--cache-days", "+7"}, "gc dry=false cache=7 download=90"},
      {{"gc", "--cache-days=0", "--download-days", "18446744073709551615"},
       "gc dry=false cache=0 download=18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    const Cli* cli = std::get_if<Cli>(&r);
    // ASSERT ends the test at the first refused line, because describe() below would otherwise
    // dereference null; the parser's err text says why it refused.
    ASSERT_NE(cli, nullptr) << joined(c.args) << ": " << std::get<ParseOutcome>(r).err;
    EXPECT_EQ(describe(*cli), c.expected) << joined(c.args);
  }
}

// Each row lies just outside what the accepted table allows: a value one past a 64-bit limit, hex,
// a fraction, a leading space, an exponent, a missing value, a global flag given a value, or a
// command flag placed before the command.
TEST(CommandLine, RefusedLinesEndWithTheParsersMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v"},
      {"bogus"},
      {"--dry-run", "gc"},
      {"init", "whoami"},
      {"init", "extra"},
      {"apps", "--code", "x"},
      {"--verbose=false", "init"},
      {"login"},
      {"login", "--code"},
      {"version"},
      {"download"},
      {"download", "R1", "R2"},
      {"download", "R1", "--seed"},
      {"download", "R1", "--seed", "no"},
      {"download", "R1", "--seed", "1"},
      {"download", "R1", "--seed="},
      {"webrtc"},
      {"webrtc", "wss://h", "--room"},
      {"webrtc", "wss://h", "--role"},
      {"tasks", "--limit"},
      {"tasks", "--limit", "1.5"},
      {"tasks", "--limit", "0x10"},
      {"tasks", "--limit", "+-5"},
      {"tasks", "--limit", " 5"},
      {"tasks", "--limit", "9223372036854775808"},
      {"tasks", "--limit=-9223372036854775809"},
      {"gc", "--cache-days=-1"},
      {"gc", "--cache-days=-0"},
      {"gc", "--cache-days", "+"},
      {"gc", "--cache-days", "18446744073709551616"},
      {"gc", "--download-days"},
      {"gc", "--download-days", "1e3"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    const ParseOutcome* out = std::get_if<ParseOutcome>(&r);
    // An accepted line is described so that the failure shows the record it was parsed into.
    ASSERT_NE(out, nullptr) << joined(args) << " was accepted as " << describe(std::get<Cli>(r));
    EXPECT_EQ(out->exit_code, 2) << joined(args);
    EXPECT_EQ(out->out, "") << joined(args);
    EXPECT_FALSE(out->err.empty()) << joined(args);
  }
}

// When a Cli comes back, the expectation fails and exit code -1 with empty text is returned, so
// the caller's own checks fail too instead of std::get throwing.
ParseOutcome answer(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<ParseOutcome>(r));
  return std::holds_alternative<ParseOutcome>(r) ? std::get<ParseOutcome>(r) : ParseOutcome{-1, {}, {}};
}

// No arguments, --help and help must all print the same top-level help.
TEST(CommandLine, EmptyLineShowsTheHelpWithTheTenCommandsInOrder) {
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
    const ParseOutcome out = answer(args);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_NE(out.out.find("Kevantor 桌面下载器"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("打开 debug 日志"), std::string::npos);
    const std::vector<std::string> abouts = {
        "init",     "初始化数据目录与设备身份",
        "whoami",   "打印本机设备身份",
        "login",    "兑换邀请码（code 只用一次，token 存本地）",
        "apps",     "列出可下载软件",
        "version",  "查询某软件当前版本",
        "download", "下载一个 release（P2P 优先，中心兜底，逐片 + 整包校验）",
        "serve",    "常驻供片：把本机所有已缓存分片注册为 P2P seed",
        "webrtc",   "WebRTC 下载 helper：信令控制 + DataChannel 分片，把本机下载器接入网页下载",
        "tasks",    "列出本地下载任务（来自 SQLite 本地库）",
        "gc",       "本地垃圾回收：清理超期缓存/成品（--dry-run 只报告不删）",
    };
    // The search begins at "Subcommands:", because the word init may also occur earlier in the
    // text. Each text found moves the start past itself, so every name and description must appear
    // in the listed order.
    std::size_t at = out.out.find("Subcommands:");
    ASSERT_NE(at, std::string::npos) << out.out;
    for (const auto& text : abouts) {
      const std::size_t next = out.out.find(text, at);
      ASSERT_NE(next, std::string::npos) << "missing or out of order: " << text << "\n" << out.out;
      at = next + text.size();
    }
  }
}

TEST(CommandLine, VersionAndCommandHelp) {
  // Compared whole, trailing newline included.
  EXPECT_EQ(answer({"--version"}).out, "kevantor-downloader 1.1.0\n");
  EXPECT_EQ(answer({"-V"}).exit_code, 0);

  const ParseOutcome gc = answer({"gc", "--help"});
  EXPECT_EQ(gc.exit_code, 0);
  for (const char* text :
       {"--dry-run", "--cache-days", "CACHE_DAYS=30", "--download-days", "DOWNLOAD_DAYS=90"}) {
    EXPECT_NE(gc.out.find(text), std::string::npos) << text << "\n" << gc.out;
  }
  // help gc must print exactly what gc --help prints.
  EXPECT_EQ(answer({"help", "gc"}).out, gc.out);

  const ParseOutcome webrtc = answer({"webrtc", "--help"});
  for (const char* text :
       {"信令 WebSocket 地址，如 wss://store.kevantor.com/ws/p2p", "房间名（同房间 peer 才互通）",
        "角色：helper（被动 answer + 供片）或 fetcher（主动 offer）", "ROOM=kevantor", "ROLE=helper"}) {
    EXPECT_NE(webrtc.out.find(text), std::string::npos) << text << "\n" << webrtc.out;
  }
  const ParseOutcome download = answer({"download", "-h"});
  EXPECT_NE(download.out.find("下载完是否注册为供片节点"), std::string::npos) << download.out;
  EXPECT_NE(download.out.find("SEED=true"), std::string::npos) << download.out;

  // Help for a command that does not exist is refused like a bad line, with exit code 2 and a
  // message.
  const ParseOutcome unknown = answer({"help", "nope"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_FALSE(unknown.err.empty());
}

}  // namespace
}  // namespace kv::app
