// Runs a js-libp2p peer script of tests/interop (over QUIC) as a child process and talks to it one
// JSON line at a time: peer.mjs for the libp2p layer's interop tests, chunk_peer.mjs for the chunk
// node's. Starting fails (the test fails, it does not skip) when node or the packages are missing.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "../test_scale.hpp"  // relative: bench/quic_transfer has only this directory on its path

extern char** environ;

namespace test {

class JsPeer {
 public:
  // `script_name` is a file of tests/interop; `name` names the peer in failures.
  explicit JsPeer(boost::asio::any_io_executor ex, const char* script_name = "peer.mjs",
                  std::string name = "js peer")
      : name_(std::move(name)), out_(ex) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      close(in_pipe[0]);
      close(in_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, KV_INTEROP_DIR);
    std::string import = std::string("file://") + KV_INTEROP_DIR + "/polyfill.mjs";
    std::string script = std::string(KV_INTEROP_DIR) + "/" + script_name;
    const char* argv[] = {"node", "--import", import.c_str(), script.c_str(), nullptr};
    int rv = posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rv != 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      throw std::runtime_error("cannot start node: " + std::string(strerror(rv)));
    }
    in_fd_ = in_pipe[1];
    out_.assign(out_pipe[0]);
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;
  ~JsPeer() {
    if (in_fd_ >= 0) close(in_fd_);
    if (pid_ > 0) {
      // Closing stdin ends the peer; one that hangs is killed after a grace period.
      const auto end = std::chrono::steady_clock::now() + kvtest::scaled(std::chrono::seconds(5));
      while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(100000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the "ready" line: the peer id and its dialable address (with /p2p/).
  boost::asio::awaitable<void> start() {
    auto ready = co_await read_line();
    if (!ready.is_object() || ready.as_object().if_contains("event") == nullptr)
      throw std::runtime_error(name_ + " did not start: " + boost::json::serialize(ready));
    peer = std::string(ready.at("peer").as_string());
    addr = std::string(ready.at("addrs").as_array().at(0).as_string());
  }

  // The peer gives a command up after its "timeout" (ms; 20 s when the command names none), a bound
  // for a quiet machine that is scaled here.
  boost::asio::awaitable<boost::json::object> command(boost::json::object cmd) {
    const auto* given = cmd.if_contains("timeout");
    const std::chrono::milliseconds timeout(given ? given->to_number<std::int64_t>() : 20000);
    cmd["timeout"] = kvtest::scaled(timeout).count();
    std::string line = boost::json::serialize(cmd) + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(in_fd_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("cannot write to the " + name_);
      done += static_cast<size_t>(n);
    }
    auto v = co_await read_line();
    co_return v.as_object();
  }

  std::string peer;
  std::string addr;  // with /p2p/

 private:
  // One line, within 60 s, scaled (every command of the peer has its own shorter time-out).
  boost::asio::awaitable<boost::json::value> read_line() {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(out_.get_executor(), kvtest::scaled(std::chrono::seconds(60)));
    auto r = co_await (boost::asio::async_read_until(out_, buf_, '\n', boost::asio::use_awaitable) ||
                       timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 1) throw std::runtime_error("the " + name_ + " did not answer");
    size_t n = std::get<0>(r);
    std::string line(boost::asio::buffers_begin(buf_.data()), boost::asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    co_return boost::json::parse(line);
  }

  std::string name_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  boost::asio::posix::stream_descriptor out_;
  boost::asio::streambuf buf_;
};

}  // namespace test
