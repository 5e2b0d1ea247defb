// The ten command flows. Each runs on the process's first thread inside run_command and throws
// kv::Error when it fails; the exit report prints it. The flows that spawn work or use the blocking
// pool take the executors of the process's one runtime, which main hands to run_command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace kv::app {

using boost::asio::awaitable;

awaitable<void> cmd_init();
awaitable<void> cmd_whoami();
awaitable<void> cmd_login(std::string code);
awaitable<void> cmd_apps();
awaitable<void> cmd_version(std::string app);
awaitable<void> cmd_download(rt::Executors ex, std::string release_id, bool seed);
awaitable<void> cmd_serve(rt::Executors ex);
awaitable<void> cmd_webrtc(rt::Executors ex, std::string signal, std::string room, std::string role);
awaitable<void> cmd_tasks(rt::Executors ex, int64_t limit);
awaitable<void> cmd_gc(bool dry_run, uint64_t cache_days, uint64_t download_days);

// Parses the command line and runs its command flow.
awaitable<void> run_command(rt::Executors ex, std::vector<std::string> args);

// Writes one result line (the text and a line feed) on standard output.
void print(std::string_view line);

}  // namespace kv::app
