// download and serve: the two flows that bring up the device's P2P node.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "appdata/paths.hpp"
#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/flow.hpp"
#include "p2p/node.hpp"
#include "store/store.hpp"
#include "tracker/tracker.hpp"

namespace kv::app {

namespace {

awaitable<p2p::P2pNode> start_node(const AppContext& ctx) {
  try {
    co_return co_await p2p::start_p2p_node(ctx.identity.keypair);
  } catch (...) {
    throw to_error(std::current_exception()).context("启动 P2P 节点失败");
  }
}

// A chunk file name "<digits>.part" (at least six characters, one leading "+" allowed) gives its index.
std::optional<uint64_t> chunk_index_of(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  if (name.size() < 6 || name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return std::nullopt;
  std::string_view num = name.substr(0, name.size() - suffix.size());
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  uint64_t v = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

// The listen addresses as a list of quoted texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

awaitable<void> cmd_download(std::string release_id, bool seed) {
  auto ctx = load_context();
  auto node = co_await start_node(ctx);
  auto http = tracker::build_http_client();
  tracker::TrackerClient tc{ctx.config, http};
  auto reply = co_await tracker::fetch_manifest(tc, release_id);
  const auto& m = reply.manifest;
  log::info(log::kApp, "开始下载",
            {{"app", m.app}, {"version", m.version}, {"chunks", std::to_string(m.chunks.size())},
             {"total", std::to_string(m.total_size)}});
  std::optional<store::Store> store;
  try {
    store = co_await store::open_store(state_db_path());
  } catch (...) {
    log::warn(log::kApp, "本地存储不可用（进度不落库）: " + to_error(std::current_exception()).one_line());
  }
  auto path = co_await dl::download_release(node, tc, m, reply.watermark, store ? &*store : nullptr);
  print("下载完成: " + path.string());
  if (seed) {
    std::optional<bool> registered;
    std::optional<Error> failure;
    try {
      registered = co_await dl::register_as_seed(node, tc, m);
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

awaitable<void> cmd_serve() {
  auto ctx = load_context();
  auto node = co_await start_node(ctx);
  auto http = tracker::build_http_client();
  tracker::TrackerClient tc{ctx.config, http};
  uint64_t registered = 0;

  // A directory that cannot be listed has no entries; entries that cannot be read are skipped.
  auto listing = [](const fs::path& dir) {
    try {
      return list_dir_entries(dir);
    } catch (const Error&) {
      return std::vector<fs::path>();
    }
  };
  for (const fs::path& dir : listing(cache_dir())) {
    std::error_code kind_ec;
    if (!fs::is_directory(dir, kind_ec)) continue;
    // The directory name as text, any part that is not valid UTF-8 replaced.
    std::string release = text::utf8_lossy(dir.filename().string());
    std::vector<uint64_t> chunks;
    for (const fs::path& file : listing(dir)) {
      if (auto idx = chunk_index_of(text::utf8_lossy(file.filename().string()))) chunks.push_back(*idx);
    }
    if (chunks.empty()) continue;
    tracker::SeedRegisterReq req{ctx.identity.device_id, std::move(chunks), node.peer_id().to_base58(),
                                 p2p::listen_addr_strings(node)};
    try {
      if (co_await tracker::register_seeds(tc, release, std::move(req))) ++registered;
    } catch (...) {
    }
  }

  print("供片节点在线 peer_id=" + node.peer_id().to_base58());
  print("监听地址: " + quoted_list(p2p::listen_addr_strings(node)));
  print("已注册 release 数: " + std::to_string(registered));

  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code sec;
  signals.add(SIGINT, sec);
  if (sec) throw io_error(std::error_code(sec.value(), std::system_category()));
  co_await signals.async_wait(boost::asio::use_awaitable);
  print("退出供片");
}

}  // namespace kv::app
