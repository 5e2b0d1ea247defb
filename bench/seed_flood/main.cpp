// seed_flood: a seed node (a process of its own, as a `serve` seed is) under N peers that each ask
// for an 8 MiB chunk on 100 streams and never take the answers, and an honest peer fetching a
// 64 KiB chunk from it meanwhile.
//
//   seed_flood [--attackers N] [--streams S] [--fetches F]
//
// Each attacker is a process with a bare swarm of ours behind a loopback relay: after one exchange
// (which settles the protocol on its connection) the relay drops everything toward the attacker,
// so the seed's responses are never acknowledged, exactly as for a peer that never reads them;
// a failed request (the stack's 10 s time-out) is sent again, so S stay in flight. Once every
// attacker has sent its requests, the honest peer (this process, a node of ours) fetches the
// 64 KiB chunk F times, 20 ms apart. Prints the latency of those fetches (median, 90th percentile,
// maximum), the seed's VmHWM (its peak resident memory) and VmRSS at the end, and how long the seed
// takes to end (its node dropped, its runtime gone) while the attackers' exchanges are stuck. N = 0
// is the unattacked figure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appdata/chunk_cache.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/chunk_protocol.hpp"
#include "p2p/node.hpp"
#include "unit/libp2p/udp_relay.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRelease = "flood";
constexpr size_t kBig = 8u << 20, kSmall = 64u << 10;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `fd` is closed by the parent (the end of the run).
asio::awaitable<void> until_closed(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 0 || (n < 0 && errno != EAGAIN)) co_return;
    co_await sleep_ms(20);
  }
}

void write_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  (void)!write(fd, line.data(), line.size());
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

uint16_t port_of(const libp2p::Multiaddr& a) {
  return static_cast<uint16_t>(std::stoul(a.components().at(1).value_text()));
}

// The seed: tells the parent its port and peer id, serves until the parent closes `in`.
void seed_process(const kv::app::ChunkCache& cache, int in, int out) {
  kv::rt::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto seed = co_await kv::p2p::start_p2p_node(rt.executors(), cache, libp2p::Ed25519Keypair::generate());
    auto first = libp2p::Multiaddr::parse(kv::p2p::listen_addr_strings(seed).at(0));
    write_line(out, std::to_string(port_of(first)) + " " + seed.peer_id().to_base58());
    close(out);
    co_await until_closed(in);
  });
}

// One attacker: `streams` requests for the big chunk in flight, behind a relay that drops
// everything toward it once the protocol is settled.
void attacker_process(uint16_t seed_port, const std::string& seed_peer, int streams, int in, int out) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread net([&] { io.run(); });
  auto relay = std::make_shared<test::UdpRelay>(
      io.get_executor(), test::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), seed_port),
      std::chrono::milliseconds(0));
  relay->start();
  libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
  cfg.protocols.push_back({std::string(kv::p2p::kChunkProtocolId), kv::p2p::kMaxRequestBytes,
                           kv::p2p::kMaxResponseBytes, false, true});
  auto swarm = std::make_unique<libp2p::Swarm>(std::move(cfg), io.get_executor());
  const auto peer = libp2p::PeerId::parse(seed_peer);
  const auto big = kv::p2p::encode_request_frame({kRelease, 0});
  const auto small = kv::p2p::encode_request_frame({kRelease, 1});
  std::promise<void> ready;
  auto ready_f = ready.get_future();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        swarm->dial(libp2p::Multiaddr::ip4_udp_quic({127, 0, 0, 1}, relay->port()).with_peer_id(peer));
        bool settled = false;
        swarm->send_request(peer, kv::p2p::kChunkProtocolId, small);
        for (;;) {
          auto e = co_await swarm->next_event();
          if (!e) co_return;
          if (std::holds_alternative<libp2p::event::Response>(*e) && !settled) {
            settled = true;
            relay->block_to_client(true);
            for (int i = 0; i < streams; ++i) swarm->send_request(peer, kv::p2p::kChunkProtocolId, big);
            ready.set_value();
          } else if (std::holds_alternative<libp2p::event::OutboundFailure>(*e)) {
            if (!settled) {
              swarm->send_request(peer, kv::p2p::kChunkProtocolId, small);
            } else {
              swarm->send_request(peer, kv::p2p::kChunkProtocolId, big);
            }
          }
        }
      },
      asio::detached);
  ready_f.wait();
  write_line(out, "ready");
  close(out);
  char c;
  while (read(in, &c, 1) > 0) {
  }
  swarm->shutdown();
  relay->stop();
  guard.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  net.join();
}

std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

double kb_to_mib(const std::string& v) {
  return std::strtod(v.c_str(), nullptr) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  int attackers = 0, streams = 100, fetches = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--attackers")
      attackers = next();
    else if (a == "--streams")
      streams = next();
    else if (a == "--fetches")
      fetches = next();
    else {
      std::fprintf(stderr, "usage: seed_flood [--attackers N] [--streams S] [--fetches F]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (fs::temp_directory_path() / "kv-seed-flood-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  kv::app::ChunkCache cache(fs::path(tmpl) / "cache");
  std::vector<uint8_t> small(kSmall);
  for (size_t i = 0; i < kSmall; ++i) small[i] = static_cast<uint8_t>(i * 7);
  for (uint64_t idx : {0, 1}) {
    auto path = cache.chunk_cache_path(kRelease, idx);
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    if (idx == 0) {
      std::vector<uint8_t> big(kBig);
      for (size_t i = 0; i < kBig; ++i) big[i] = static_cast<uint8_t>(i * 13);
      f.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    } else {
      f.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
    }
  }

  // Every child is forked before this process starts a thread.
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  pid_t seed = fork();
  if (seed == 0) {
    close(down[1]);
    close(up[0]);
    seed_process(cache, down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  const std::string hello = read_line(up[0]);
  close(up[0]);
  const auto sp = hello.find(' ');
  if (sp == std::string::npos) {
    std::fprintf(stderr, "seed_flood: the seed did not start\n");
    return 1;
  }
  const uint16_t seed_port = static_cast<uint16_t>(std::stoul(hello.substr(0, sp)));
  const std::string seed_peer = hello.substr(sp + 1);

  std::vector<pid_t> kids;
  std::vector<int> kid_in;
  for (int a = 0; a < attackers; ++a) {
    int d[2], u[2];
    if (pipe(d) != 0 || pipe(u) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      // Only the parent may hold the write ends: each process ends when its own pipe closes.
      close(down[1]);
      for (int fd : kid_in) close(fd);
      close(d[1]);
      close(u[0]);
      attacker_process(seed_port, seed_peer, streams, d[0], u[1]);
      _exit(0);
    }
    close(d[0]);
    close(u[1]);
    kids.push_back(pid);
    kid_in.push_back(d[1]);
    if (read_line(u[0]) != "ready") std::fprintf(stderr, "seed_flood: attacker %d did not start\n", a);
    close(u[0]);
  }

  std::vector<double> ms;
  int failed = 0;
  {
    kv::rt::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      // The seed takes the floods in first.
      if (attackers > 0) co_await sleep_ms(1000);
      auto honest = co_await kv::p2p::start_p2p_node(
          rt.executors(), kv::app::ChunkCache(fs::path(tmpl) / "h"), libp2p::Ed25519Keypair::generate());
      const auto peer = libp2p::PeerId::parse(seed_peer);
      co_await kv::p2p::dial_peer(honest, libp2p::Multiaddr::ip4_udp_quic({127, 0, 0, 1}, seed_port), peer);
      for (int i = 0; i < 100; ++i) {
        auto now = co_await kv::p2p::connected_peers(honest);
        if (std::find(now.begin(), now.end(), peer) != now.end()) break;
        co_await sleep_ms(10);
      }
      for (int i = 0; i < fetches + 3; ++i) {
        const auto t0 = Clock::now();
        try {
          auto got = co_await kv::p2p::fetch_chunk(honest, peer, kRelease, 1);
          if (got != small) throw std::runtime_error("the chunk differs");
          if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } catch (const std::exception& e) {
          ++failed;
          std::fprintf(stderr, "seed_flood: fetch %d: %s\n", i, e.what());
        }
        co_await sleep_ms(20);
      }
    });
  }
  const std::string hwm = status_field(seed, "VmHWM"), rss = status_field(seed, "VmRSS");
  // The seed goes first, while the attackers' exchanges are still stuck, as at a Ctrl-C.
  const auto stop = Clock::now();
  close(down[1]);
  waitpid(seed, nullptr, 0);
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  for (int fd : kid_in) close(fd);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);

  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  std::printf(
      "attackers %d x %d streams of %zu MiB: seed VmHWM %.0f MiB, VmRSS %.0f MiB; honest %zu KiB fetch "
      "median %.2f ms, p90 %.2f ms, max %.2f ms (%zu fetches, %d failed); the seed ended %.0f ms after it "
      "was told to\n",
      attackers, streams, kBig >> 20, kb_to_mib(hwm), kb_to_mib(rss), kSmall >> 10, at(0.5), at(0.9),
      ms.empty() ? 0.0 : ms.back(), ms.size(), failed, stop_ms);
  return failed == 0 ? 0 : 1;
}
