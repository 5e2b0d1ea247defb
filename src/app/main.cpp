// The process: build the runtime, run the command flow on the first thread, report the outcome.
#include <mimalloc.h>
#include <unistd.h>

#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "app/cli.hpp"
#include "app/commands.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace kv::app {

// The parser answered help or version, or refused the line: the process ends with its status once
// the runtime is down.
struct ParserExit {
  int code;
};

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

void write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

awaitable<void> dispatch(const rt::Executors& ex, Command command) {
  co_await std::visit(overloaded{
                          [](CmdInit&) { return cmd_init(); },
                          [](CmdWhoami&) { return cmd_whoami(); },
                          [](CmdLogin& c) { return cmd_login(std::move(c.code)); },
                          [](CmdApps&) { return cmd_apps(); },
                          [](CmdVersion& c) { return cmd_version(std::move(c.app)); },
                          [&](CmdDownload& c) { return cmd_download(ex, std::move(c.release_id), c.seed); },
                          [&](CmdServe&) { return cmd_serve(ex); },
                          [&](CmdWebrtc& c) {
                            return cmd_webrtc(ex, std::move(c.signal), std::move(c.room), std::move(c.role));
                          },
                          [&](CmdTasks& c) { return cmd_tasks(ex, c.limit); },
                          [](CmdGc& c) { return cmd_gc(c.dry_run, c.cache_days, c.download_days); },
                      },
                      command);
}

}  // namespace

awaitable<void> run_command(rt::Executors ex, std::vector<std::string> args) {
  auto parsed = try_parse_cli(std::move(args));
  if (auto* out = std::get_if<ParseOutcome>(&parsed)) {
    write_fd(STDOUT_FILENO, out->out);
    write_fd(STDERR_FILENO, out->err);
    throw ParserExit{out->exit_code};
  }
  auto& cli = std::get<Cli>(parsed);
  log::init_logging(cli.verbose);
  co_await dispatch(ex, std::move(cli.command));
}

}  // namespace kv::app

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone (`download ... | head -c 10`) fails with EPIPE instead of
  // killing the process: the line is dropped (kv::log::print_line) and the work goes on to its own
  // exit code.
  std::signal(SIGPIPE, SIG_IGN);
  // Freed memory goes back to the system after a second instead of 25 ms: chunk-sized buffers are
  // freed and allocated again for every chunk, often on another worker thread, and pages handed
  // back that soon must be faulted in anew each time (expensive on virtual machines). The peak the
  // process holds does not change.
  mi_option_set(mi_option_decommit_delay, 1000);
  std::vector<std::string> args(argv, argv + argc);
  std::optional<kv::rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    kv::log::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  std::exception_ptr failure;
  try {
    runtime->block_on([&]() { return kv::app::run_command(runtime->executors(), std::move(args)); });
  } catch (...) {
    failure = std::current_exception();
  }
  runtime.reset();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const kv::app::ParserExit& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    failure = std::make_exception_ptr(kv::Error("out of memory"));
  } catch (...) {
  }
  // The chain carries outside text (a tracker's reply body, a peer's refusal): it may not send the
  // terminal escape sequences; the report's own line feeds stay.
  std::string report = "Error: " + kv::log::escape_controls(kv::to_error(failure).multi_line(), true) + "\n";
  kv::app::write_fd(STDERR_FILENO, report);
  return 1;
}
