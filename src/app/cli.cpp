/*
 * Turns the process's argument list into a Cli value: a fresh CLI11 definition is built for each
 * parse, and every option is kept as the text typed or its default text. After parsing, the one
 * chosen subcommand is found by pointer in a fixed table of slots, and its texts are converted
 * into the matching command type. The "help" command and parse errors do not produce a Cli; they
 * produce a ParseOutcome with the exit status and the texts for stdout and stderr. parse_cli
 * prints that outcome and ends the process.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace kv::app {

namespace {

constexpr const char* kProgram = "kevantor-downloader";
constexpr const char* kVersion = "1.1.0";
constexpr const char* kVerboseHelp = "打开 debug 日志";

// A refused command line ends with the conventional usage-error status.
constexpr int kUsageStatus = 2;

// Only ASCII '0'..'9' count, whatever the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The words --seed takes, and nothing else (no "yes", "1", "on").
bool parse_bool_word(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

// CLI11 treats an empty string from the validator as acceptance; any other string is the error it
// reports, e.g. "invalid value 'yes' (expected true or false)".
CLI::Validator value_check(bool (*accepts)(const std::string&), const char* expected) {
  return CLI::Validator(
      [accepts, expected](std::string& value) -> std::string {
        if (accepts(value)) return {};
        return "invalid value '" + value + "' (expected " + expected + ")";
      },
      "", "");
}

bool accepts_bool(const std::string& s) {
  bool v;
  return parse_bool_word(s, v);
}
bool accepts_i64(const std::string& s) {
  int64_t v;
  return parse_i64_decimal(s, v);
}
bool accepts_u64(const std::string& s) {
  uint64_t v;
  return parse_u64_decimal(s, v);
}

// Each enumerator is the slot of its subcommand in Definition::commands; kGc, the last, is also
// the default case of to_command.
enum Index : std::size_t {
  kInit,
  kWhoami,
  kLogin,
  kApps,
  kVersionCmd,
  kDownload,
  kServe,
  kWebrtc,
  kTasks,
  kGc
};

// The parser's definition together with the places its matches land. Values are kept as the texts
// typed (or their declared default texts) and converted afterwards by the same rules.
struct Definition {
  std::unique_ptr<CLI::App> root;
  // One slot per Index enumerator, filled in build_subcommands and compared by pointer with the
  // parsed subcommand.
  std::array<CLI::App*, 10> commands{};
  CLI::App* help = nullptr;
  // Holds every -v flag (root, each subcommand and help), so -v is honoured wherever it is placed.
  std::vector<CLI::Option*> verbose;
  CLI::Option* dry_run = nullptr;

  std::string help_topic;
  std::string code, app, release_id, signal;
  std::string seed = "true";
  std::string room = "kevantor";
  std::string role = "helper";
  std::string limit = "20";
  std::string cache_days = "30";
  std::string download_days = "90";
};

void add_verbose(Definition& d, CLI::App& app) {
  // disable_flag_override makes the flag refuse a value given with "=", so "-v" only counts.
  d.verbose.push_back(app.add_flag("-v,--verbose", kVerboseHelp)->disable_flag_override());
}

// An option whose value is kept as text, shown with its value name and default.
CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& into, const char* value_name) {
  return app.add_option(name, into)->type_name(value_name);
}

void build_root_command(Definition& d) {
  d.root = std::make_unique<CLI::App>("Kevantor 桌面下载器", kProgram);
  d.root->set_version_flag("-V,--version", std::string(kProgram) + " " + kVersion);
  add_verbose(d, *d.root);
  // Exactly one subcommand must be given, which try_parse_cli relies on when it reads
  // chosen.at(0).
  d.root->require_subcommand(1);
}

void build_subcommands(Definition& d) {
  CLI::App& root = *d.root;
  // Registers the subcommand with its own -v flag and records it in slot i.
  auto command = [&](Index i, const char* name, const std::string& about) {
    CLI::App* sub = root.add_subcommand(name, about);
    add_verbose(d, *sub);
    d.commands[i] = sub;
    return sub;
  };

  command(kInit, "init", "初始化数据目录与设备身份");
  command(kWhoami, "whoami", "打印本机设备身份");

  add_text(*command(kLogin, "login", "兑换邀请码（code 只用一次，token 存本地）"), "--code", d.code, "CODE")
      ->required();

  command(kApps, "apps", "列出可下载软件");

  add_text(*command(kVersionCmd, "version", "查询某软件当前版本"), "APP", d.app, "")->required();

  CLI::App* download =
      command(kDownload, "download", "下载一个 release（P2P 优先，中心兜底，逐片 + 整包校验）");
  add_text(*download, "RELEASE_ID", d.release_id, "")->required();
  add_text(*download, "--seed", d.seed, "SEED")
      ->description("下载完是否注册为供片节点")
      ->default_str(d.seed)
      ->check(value_check(accepts_bool, "true or false"));

  command(kServe, "serve", "常驻供片：把本机所有已缓存分片注册为 P2P seed");

  CLI::App* webrtc =
      command(kWebrtc, "webrtc", "WebRTC 下载 helper：信令控制 + DataChannel 分片，把本机下载器接入网页下载");
  add_text(*webrtc, "SIGNAL", d.signal, "")
      ->description("信令 WebSocket 地址，如 wss://store.kevantor.com/ws/p2p")
      ->required();
  add_text(*webrtc, "--room", d.room, "ROOM")
      ->description("房间名（同房间 peer 才互通）")
      ->default_str(d.room);
  add_text(*webrtc, "--role", d.role, "ROLE")
      ->description("角色：helper（被动 answer + 供片）或 fetcher（主动 offer）")
      ->default_str(d.role);

  add_text(*command(kTasks, "tasks", "列出本地下载任务（来自 SQLite 本地库）"), "--limit", d.limit, "LIMIT")
      ->default_str(d.limit)
      ->check(value_check(accepts_i64, "a signed 64-bit decimal integer"));

  CLI::App* gc = command(kGc, "gc", "本地垃圾回收：清理超期缓存/成品（--dry-run 只报告不删）");
  d.dry_run = gc->add_flag("--dry-run")->disable_flag_override();
  add_text(*gc, "--cache-days", d.cache_days, "CACHE_DAYS")
      ->default_str(d.cache_days)
      ->check(value_check(accepts_u64, "an unsigned 64-bit decimal integer"));
  add_text(*gc, "--download-days", d.download_days, "DOWNLOAD_DAYS")
      ->default_str(d.download_days)
      ->check(value_check(accepts_u64, "an unsigned 64-bit decimal integer"));

  // The help command, as other command-line parsers offer it: "help" or "help <command>".
  d.help = root.add_subcommand("help", "Print this message or the help of the given subcommand");
  add_verbose(d, *d.help);
  // The topic is optional; an empty topic means the root help.
  add_text(*d.help, "COMMAND", d.help_topic, "");
}

// Built anew on each call, so no parse state carries over from an earlier parse.
std::unique_ptr<Definition> cli_command() {
  auto d = std::make_unique<Definition>();
  build_root_command(*d);
  build_subcommands(*d);
  return d;
}

// Converts the texts already accepted by the validators; the declared defaults satisfy them too.
template <class T>
T converted(const std::string& text, bool (*parse)(std::string_view, T&)) {
  T value{};
  // The validators use the same parse functions, so a text that reached here already passed them.
  if (!parse(text, value)) std::abort();  // unreachable: the validator refused it already
  return value;
}

bool parse_bool_view(std::string_view text, bool& out) {
  return parse_bool_word(text, out);
}

// The strings are moved out of d, so it must be called at most once per parse.
Command to_command(Definition& d, std::size_t index) {
  switch (index) {
    case kInit:
      return CmdInit{};
    case kWhoami:
      return CmdWhoami{};
    case kLogin:
      return CmdLogin{std::move(d.code)};
    case kApps:
      return CmdApps{};
    case kVersionCmd:
      return CmdVersion{std::move(d.app)};
    case kDownload:
      return CmdDownload{std::move(d.release_id), converted(d.seed, parse_bool_view)};
    case kServe:
      return CmdServe{};
    case kWebrtc:
      return CmdWebrtc{std::move(d.signal), std::move(d.room), std::move(d.role)};
    case kTasks:
      return CmdTasks{converted(d.limit, parse_i64_decimal)};
    default:
      return CmdGc{d.dry_run->count() > 0, converted(d.cache_days, parse_u64_decimal),
                   converted(d.download_days, parse_u64_decimal)};
  }
}

// Resolves the topic against a fresh definition: "" gives the root help, a subcommand name or
// "help" gives that command's help, and anything else gives status 2 with the message on stderr.
ParseOutcome help_of(const std::string& topic) {
  auto d = cli_command();
  if (topic.empty()) return {0, d->root->help(), {}};
  for (CLI::App* sub : d->commands) {
    if (sub->get_name() == topic) return {0, sub->help(kProgram), {}};
  }
  if (topic == "help") return {0, d->help->help(kProgram), {}};
  return {
      kUsageStatus, {}, "The subcommand " + topic + " is not known\nRun with --help for more information.\n"};
}

}  // namespace

// Examples: "+42" gives 42; "-7" gives -7; "+-5", "-", "" and " 5" are refused.
bool parse_i64_decimal(std::string_view text, int64_t& out) {
  // One sign at most: "+" is dropped here, "-" is left to from_chars.
  std::size_t first_digit = 0;
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text[0] == '-') {
    first_digit = 1;
  }
  // The leading-digit check stops from_chars from seeing a second sign or an empty number.
  if (text.size() <= first_digit || !is_digit(text[first_digit])) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // Out-of-range input (e.g. "9223372036854775808") and trailing text ("12a") are both refused.
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

bool parse_u64_decimal(std::string_view text, uint64_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // A '-' is refused here, so "-1" never wraps around to a large value.
  if (text.empty() || !is_digit(text[0])) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

std::variant<Cli, ParseOutcome> try_parse_cli(std::vector<std::string> args) {
  if (!args.empty()) args.erase(args.begin());  // the program path
  // A line with no arguments at all shows the help rather than the "command required" error.
  if (args.empty()) return help_of({});

  auto d = cli_command();
  // The reversed copy makes CLI11 read the arguments in the order they were typed.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  try {
    d->root->parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // CLI11's exit() writes help and version text to out with status 0. Every other failure goes
    // to err, and any nonzero status becomes 2.
    const int status = d->root->exit(e, out, err);
    return ParseOutcome{status == 0 ? 0 : kUsageStatus, out.str(), err.str()};
  }

  const std::vector<CLI::App*> chosen = d->root->get_subcommands();
  CLI::App* sub = chosen.at(0);  // require_subcommand(1) guarantees exactly one
  if (sub == d->help) return help_of(d->help_topic);

  Cli cli{false, CmdInit{}};
  // The -v flags are ORed together, so a -v given at any level enables verbose output.
  for (const CLI::Option* flag : d->verbose) cli.verbose = cli.verbose || flag->count() > 0;
  for (std::size_t i = 0; i < d->commands.size(); ++i) {
    // The CmdInit placeholder is replaced by the command in the slot matching the chosen
    // subcommand.
    if (d->commands[i] == sub) cli.command = to_command(*d, i);
  }
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  auto parsed = try_parse_cli(std::vector<std::string>(argv, argv + argc));
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& outcome = std::get<ParseOutcome>(parsed);
  // Both streams are written in full and flushed before std::exit, so no buffered text is lost.
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_code);
}

}  // namespace kv::app
