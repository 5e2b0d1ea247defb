// Placeholder of the data-channel handler: the session links against it until the handler lands.
// It answers nothing; every message is logged at debug level and dropped.
#include "webrtc/dc_handler.hpp"

#include "core/log.hpp"
#include "rtc/webrtc.hpp"
#include "webrtc/data_msg.hpp"

namespace kv::webrtc {

std::atomic<uint64_t> served_bytes{0};

boost::asio::awaitable<void> send_data_msg(const std::shared_ptr<rtc::DataChannel>&, const DataMsg&) {
  co_return;
}

boost::asio::awaitable<void> handle_data_msg(std::string text, std::shared_ptr<rtc::DataChannel>,
                                             std::shared_ptr<PendingParts>, std::shared_ptr<CachedChunks>,
                                             std::function<void()>, const HandlerEnv&) {
  log::debug(log::kWebrtc, "DataChannel 消息", {{"len", std::to_string(text.size())}});
  co_return;
}

}  // namespace kv::webrtc
