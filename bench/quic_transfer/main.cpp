// quic_transfer: stream payload throughput of the libp2p QUIC layer on loopback.
//
//   quic_transfer [--rounds N] [--size BYTES] [--no-js]
//
// Each round is one request-response exchange whose response carries BYTES (default 10 MiB), the
// largest body the chunk protocol allows. Sender and receiver run on separate threads, each with
// its own I/O context, over one connection. With the js peer (tests/interop, after `npm ci`
// there), the same exchange runs with js-libp2p as the sender and as the receiver, and between two
// js peers as the reference. "A -> B" means A sends the response bytes and B receives them.
// Besides MB/s each line gives what this process spent per exchange: CPU time (both of our nodes,
// or our one node beside the js peer) and sleeps (voluntary context switches: a thread waiting
// for a packet or a timer). The responder serves from, and the requester returns its responses
// to, libp2p's buffer pool, as the node does with chunk responses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "js_peer.hpp"
#include "libp2p/buffer_pool.hpp"
#include "libp2p/swarm.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::Swarm;
namespace ev = libp2p::event;

namespace {

constexpr const char* kBenchProtocol = "/test/echo/1.0";

libp2p::SwarmConfig config() {
  libp2p::SwarmConfig cfg{libp2p::Ed25519Keypair::generate()};
  cfg.protocols.push_back({kBenchProtocol, 1 << 20, 64 << 20, true, true});
  cfg.request_timeout = 60s;
  if (std::getenv("QUIC_TRANSFER_LOG")) {
    cfg.log = [](libp2p::LogLevel, std::string_view m) {
      std::fprintf(stderr, "libp2p: %.*s\n", int(m.size()), m.data());
    };
  }
  return cfg;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return b;
}

template <class T>
asio::awaitable<T> next(Swarm& s) {
  for (;;) {
    auto e = co_await s.next_event();
    if (!e) throw std::runtime_error("swarm ended");
    if (auto* t = std::get_if<T>(&*e)) co_return std::move(*t);
    if (auto* f = std::get_if<ev::OutboundFailure>(&*e))
      throw std::runtime_error("request failed: " + f->reason);
    if (auto* d = std::get_if<ev::DialFailure>(&*e)) throw std::runtime_error("dial failed: " + d->reason);
  }
}

// What the whole process (both of our nodes, or one with the js peer) spent: CPU time and
// voluntary context switches (the times a thread went to sleep waiting for work).
struct Usage {
  double cpu_s;
  long sleeps;
  static Usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw};
  }
};

void report(const char* what, int rounds, size_t size, std::chrono::steady_clock::duration d,
            const Usage& before) {
  Usage after = Usage::now();
  double secs = std::chrono::duration<double>(d).count();
  double mb = double(rounds) * double(size) / 1e6;
  std::printf("%-28s %3d x %zu bytes in %7.3f s = %8.1f MB/s, %6.2f ms CPU and %6.1f sleeps per exchange\n",
              what, rounds, size, secs, mb / secs, (after.cpu_s - before.cpu_s) * 1e3 / rounds,
              double(after.sleeps - before.sleeps) / rounds);
  std::fflush(stdout);
}

// A swarm on its own thread that answers every request with `body`, or with "big:N" pattern bytes.
struct Server {
  asio::io_context io;
  std::unique_ptr<Swarm> swarm;
  std::thread thread;
  Multiaddr addr;
  Bytes body;

  explicit Server(size_t size) : body(pattern(size)) {
    swarm = std::make_unique<Swarm>(config(), io.get_executor());
    swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    std::promise<Multiaddr> listening;
    asio::co_spawn(io, serve(listening), asio::detached);
    thread = std::thread([this] { io.run(); });
    addr = listening.get_future().get().with_peer_id(swarm->local_peer_id());
  }
  ~Server() {
    asio::post(io, [this] { swarm.reset(); });
    thread.join();
  }
  asio::awaitable<void> serve(std::promise<Multiaddr>& listening) {
    auto la = co_await next<ev::NewListenAddr>(*swarm);
    listening.set_value(la.address);
    for (;;) {
      auto e = co_await swarm->next_event();
      if (!e) co_return;
      if (auto* req = std::get_if<ev::InboundRequest>(&*e)) {
        std::string s(req->request.begin(), req->request.end());
        size_t n = s.rfind("big:", 0) == 0 ? std::stoul(s.substr(4)) : body.size();
        // The response goes out of a pooled buffer, as the node's chunk responses do: the transport
        // hands it back to the pool once the peer has acknowledged it.
        Bytes out = libp2p::take_buffer(n);
        if (n == body.size())
          out.assign(body.begin(), body.end());
        else
          out = pattern(n);
        swarm->send_response(std::move(req->channel), std::move(out));
      }
    }
  }
};

asio::awaitable<void> fetch_rounds(Swarm& client, const Multiaddr& addr, const libp2p::PeerId& peer,
                                   int rounds, size_t size, const char* label) {
  client.dial(addr);
  co_await next<ev::ConnectionEstablished>(client);
  // One warm-up exchange opens the congestion window.
  std::string ask = "big:" + std::to_string(size);
  client.send_request(peer, kBenchProtocol, Bytes(ask.begin(), ask.end()));
  co_await next<ev::Response>(client);
  auto usage = Usage::now();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    client.send_request(peer, kBenchProtocol, Bytes(ask.begin(), ask.end()));
    auto r = co_await next<ev::Response>(client);
    if (r.response.size() != size) throw std::runtime_error("short response");
    libp2p::recycle_buffer(std::move(r.response));
  }
  report(label, rounds, size, std::chrono::steady_clock::now() - start, usage);
}

template <class F>
void run(asio::io_context& io, F f) {
  std::exception_ptr err;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  size_t size = 10 * 1024 * 1024;
  bool js = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
      size = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--no-js"))
      js = false;
    else {
      std::fprintf(stderr, "usage: quic_transfer [--rounds N] [--size BYTES] [--no-js]\n");
      return 2;
    }
  }
  try {
    {
      Server server(size);
      asio::io_context io;
      auto client = std::make_unique<Swarm>(config(), io.get_executor());
      run(io, [&]() -> asio::awaitable<void> {
        co_await fetch_rounds(*client, server.addr, server.swarm->local_peer_id(), rounds, size,
                              "ours -> ours");
        client.reset();
      });
    }
    if (js) {
      // js-libp2p sends: we fetch from it.
      asio::io_context io;
      test::JsPeer peer(io.get_executor());
      auto client = std::make_unique<Swarm>(config(), io.get_executor());
      run(io, [&]() -> asio::awaitable<void> {
        co_await peer.start();
        co_await fetch_rounds(*client, Multiaddr::parse(peer.addr), libp2p::PeerId::parse(peer.peer), rounds,
                              size, "js -> ours");
        client.reset();
        // js-libp2p receives: it fetches from our server.
        Server server(size);
        auto ask = [&](const std::string& addr) -> asio::awaitable<void> {
          boost::json::object cmd;
          cmd["cmd"] = "request";
          cmd["addr"] = addr;
          cmd["data"] = "big:" + std::to_string(size);
          cmd["timeout"] = 60000;
          cmd["hash"] = false;
          auto r = co_await peer.command(cmd);
          if (!r.at("ok").as_bool())
            throw std::runtime_error("js request failed: " + boost::json::serialize(r));
        };
        co_await ask(server.addr.to_string());
        auto usage = Usage::now();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) co_await ask(server.addr.to_string());
        report("ours -> js", rounds, size, std::chrono::steady_clock::now() - start, usage);
        // The reference: js-libp2p to js-libp2p over the same kind of connection.
        test::JsPeer second(io.get_executor());
        co_await second.start();
        auto ask_js = [&](const std::string& addr) -> asio::awaitable<void> {
          boost::json::object cmd;
          cmd["cmd"] = "request";
          cmd["addr"] = addr;
          cmd["data"] = "big:" + std::to_string(size);
          cmd["timeout"] = 60000;
          cmd["hash"] = false;
          auto r = co_await second.command(cmd);
          if (!r.at("ok").as_bool())
            throw std::runtime_error("js request failed: " + boost::json::serialize(r));
        };
        co_await ask_js(peer.addr);
        usage = Usage::now();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) co_await ask_js(peer.addr);
        report("js -> js (reference)", rounds, size, std::chrono::steady_clock::now() - start, usage);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quic_transfer: %s\n", e.what());
    return 1;
  }
  return 0;
}
