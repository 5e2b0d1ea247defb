// The command line: the program's ten commands, their arguments and the records they parse into.
// Parsing, the help and version output and the messages for a refused line belong to CLI11.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::app {

struct CmdInit {};
struct CmdWhoami {};
struct CmdLogin {
  std::string code;  // --code, the invite code
};
struct CmdApps {};
struct CmdVersion {
  std::string app;  // APP
};
struct CmdDownload {
  std::string release_id;  // RELEASE_ID
  bool seed;               // --seed true|false (default true): register as a seed afterwards
};
struct CmdServe {};
struct CmdWebrtc {
  std::string signal;  // SIGNAL, the signalling WebSocket URL (its scheme is checked by the flow)
  std::string room;    // --room (default "kevantor")
  std::string role;    // --role (default "helper")
};
struct CmdTasks {
  int64_t limit;  // --limit (default 20), passed on unchanged, negative included
};
struct CmdGc {
  bool dry_run;            // --dry-run
  uint64_t cache_days;     // --cache-days (default 30)
  uint64_t download_days;  // --download-days (default 90)
};

// One per command, in the order of the help output and of dispatch.
using Command = std::variant<CmdInit, CmdWhoami, CmdLogin, CmdApps, CmdVersion, CmdDownload, CmdServe,
                             CmdWebrtc, CmdTasks, CmdGc>;

struct Cli {
  bool verbose;  // -v/--verbose anywhere on the line
  Command command;
};

// What the parser answers instead of a Cli: help or version on `out` with status 0, or the message
// for a refused line on `err` with status 2.
struct ParseOutcome {
  int exit_code;
  std::string out;
  std::string err;
};

// `args` as the process got them: the first one (the program path) is skipped. Touches nothing
// outside memory.
std::variant<Cli, ParseOutcome> try_parse_cli(std::vector<std::string> args);

// try_parse_cli over the process arguments; on help, version or a refused line it writes the
// parser's output and ends the process with its status, before anything else has happened.
Cli parse_cli(int argc, char** argv);

// Decimal integers as the command line takes them: an optional sign ("+" for both, "-" only for the
// signed form) and digits, nothing else; out-of-range values are refused.
bool parse_i64_decimal(std::string_view text, int64_t& out);
bool parse_u64_decimal(std::string_view text, uint64_t& out);

}  // namespace kv::app
