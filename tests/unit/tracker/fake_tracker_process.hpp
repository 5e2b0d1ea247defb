// Runs tests/fake_tracker/fake_tracker.py as a child process for one test and reads back the
// requests it saw. Reusable by any unit test that includes "unit/tracker/fake_tracker_process.hpp"
// and defines KV_PYTHON and KV_FAKE_TRACKER (see tests/unit/tracker/CMakeLists.txt).
#pragma once

#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_scale.hpp"

extern char** environ;

namespace kv::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs a program to completion; true on exit code 0.
inline bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and a server certificate (made once per process): ca.pem, server.pem, server.key.
// `sans` selects the certificate's subjectAltName entries; each distinct list gets its own files.
inline fs::path test_ca_dir(const std::vector<std::string>& sans = {}) {
  static std::vector<std::pair<std::vector<std::string>, fs::path>> made;
  for (const auto& [k, dir] : made)
    if (k == sans) return dir;
  fs::path dir = make_temp_dir("kv-test-ca-");
  std::vector<std::string> argv{KV_PYTHON, KV_FAKE_TRACKER, "make-test-ca", dir.string()};
  argv.insert(argv.end(), sans.begin(), sans.end());
  if (!run_program(argv)) throw std::runtime_error("make-test-ca failed");
  made.emplace_back(sans, dir);
  return dir;
}

class FakeTracker {
 public:
  struct Options {
    std::vector<std::string> args;  // extra command-line arguments of fake_tracker.py
    std::string script;             // JSON object for --script-file, empty for none
    bool tls = false;               // serve https with the certificate of test_ca_dir(sans)
    std::vector<std::string> sans;
  };

  explicit FakeTracker(Options opt) : tls_(opt.tls) {
    dir_ = make_temp_dir("kv-fake-tracker-");
    std::vector<std::string> argv{KV_PYTHON, KV_FAKE_TRACKER,    "--port-file", (dir_ / "port").string(),
                                  "--log",   log_path().string()};
    if (!opt.script.empty()) {
      std::ofstream(dir_ / "script.json") << opt.script;
      argv.insert(argv.end(), {"--script-file", (dir_ / "script.json").string()});
    }
    if (opt.tls) {
      fs::path ca = test_ca_dir(opt.sans);
      argv.insert(argv.end(),
                  {"--tls-cert", (ca / "server.pem").string(), "--tls-key", (ca / "server.key").string()});
    }
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the fake tracker");
    const auto end = std::chrono::steady_clock::now() + kvtest::scaled(std::chrono::seconds(10));
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ / "port");
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) {
      stop();
      throw std::runtime_error("the fake tracker did not start");
    }
  }
  FakeTracker(const FakeTracker&) = delete;
  FakeTracker& operator=(const FakeTracker&) = delete;
  ~FakeTracker() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  unsigned port() const { return port_; }
  // Base URL: http://127.0.0.1:PORT, or https://localhost:PORT with TLS.
  std::string url() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  fs::path log_path() const { return dir_ / "requests.jsonl"; }

  // Every request seen so far (records as documented in fake_tracker.py).
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  // The first value of a request header (name compared case-insensitively), decoded as latin-1
  // bytes; nullopt when absent.
  static std::optional<std::string> header(const boost::json::object& rec, std::string_view name) {
    for (const auto& h : rec.at("headers").as_array()) {
      const auto& pair = h.as_array();
      std::string k(pair[0].as_string());
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (!same) continue;
      // Python decoded the raw bytes as latin-1: turn each code point back into one byte.
      std::string utf8(pair[1].as_string()), bytes;
      for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
          bytes += static_cast<char>(c);
        } else {
          bytes += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
          ++i;
        }
      }
      return bytes;
    }
    return std::nullopt;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool tls_;
  fs::path dir_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

}  // namespace kv::testing
