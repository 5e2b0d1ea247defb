// download and serve: the two flows that bring up the device's P2P node.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "appdata/chunk_cache.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/flow.hpp"
#include "p2p/node.hpp"
#include "store/store.hpp"
#include "tracker/tracker.hpp"

namespace kv::app {

namespace {

awaitable<p2p::P2pNode> start_node(const rt::Executors& ex, const ChunkCache& cache, const AppContext& ctx) {
  try {
    co_return co_await p2p::start_p2p_node(ex, cache, ctx.identity.keypair);
  } catch (...) {
    throw to_error(std::current_exception()).context("启动 P2P 节点失败");
  }
}

}  // namespace

awaitable<void> cmd_download(rt::Executors ex, std::string release_id, bool seed) {
  auto ctx = load_context();
  // The data directory is looked up once; everything below works in what it named.
  const fs::path data = data_dir();
  const ChunkCache cache(data / "cache");
  auto node = co_await start_node(ex, cache, ctx);
  auto http = tracker::build_http_client();
  tracker::TrackerClient tc{ctx.config, http};
  auto reply = co_await tracker::fetch_manifest(tc, release_id);
  const auto& m = reply.manifest;
  log::info(log::kApp, "开始下载",
            {{"app", m.app},
             {"version", m.version},
             {"chunks", std::to_string(m.chunks.size())},
             {"total", std::to_string(m.total_size)}});
  std::optional<store::Store> store;
  try {
    store = co_await store::open_store(data / "state.db", ex.blocking);
  } catch (...) {
    log::warn(log::kApp, "本地存储不可用（进度不落库）: " + to_error(std::current_exception()).one_line());
  }
  auto path = co_await dl::download_release(ex, cache, data / "downloads", node, tc, m, reply.watermark,
                                            store ? &*store : nullptr);
  print("下载完成: " + path.string());
  if (seed) {
    std::optional<bool> registered;
    std::optional<Error> failure;
    try {
      registered = co_await dl::register_as_seed(cache, node, tc, m);
    } catch (...) {
      failure = to_error(std::current_exception());
    }
    if (failure)
      log::warn(log::kApp, "供片注册失败: " + failure->one_line());
    else if (*registered)
      print("已注册为供片节点");
    else
      log::info(log::kApp, "未配置 admin key，跳过供片注册");
  }
}

awaitable<void> cmd_serve(rt::Executors ex) {
  auto ctx = load_context();
  const ChunkCache cache(cache_dir());
  auto node = co_await start_node(ex, cache, ctx);
  auto http = tracker::build_http_client();
  tracker::TrackerClient tc{ctx.config, http};
  uint64_t registered = 0;

  // A cache that cannot be listed has no releases; entries that cannot be read are skipped.
  std::vector<CachedRelease> releases;
  try {
    releases = cache.list_releases();
  } catch (const Error&) {
  }
  for (const CachedRelease& release : releases) {
    std::vector<uint64_t> chunks = cache.list_indices(release);
    if (chunks.empty()) continue;
    tracker::SeedRegisterReq req{ctx.identity.device_id, std::move(chunks), node.peer_id().to_base58(),
                                 p2p::listen_addr_strings(node)};
    try {
      if (co_await tracker::register_seeds(tc, release.name, std::move(req))) ++registered;
    } catch (...) {
    }
  }

  // Ctrl-C is taken over before the lines that say the seed is up: one pressed as soon as they show
  // ends the seed the ordinary way, not by the signal's default action.
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code sec;
  signals.add(SIGINT, sec);
  if (sec) throw io_error(std::error_code(sec.value(), std::system_category()));

  print("供片节点在线 peer_id=" + node.peer_id().to_base58());
  print("监听地址: " + text::quoted_list(p2p::listen_addr_strings(node)));
  print("已注册 release 数: " + std::to_string(registered));
  co_await signals.async_wait(boost::asio::use_awaitable);
  print("退出供片");
}

}  // namespace kv::app
