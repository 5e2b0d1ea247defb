// The webrtc command: the WebRTC helper is not part of this build yet. The command line is parsed
// fully; the command then ends with an error naming the missing capability.
#include "app/commands.hpp"
#include "core/error.hpp"

namespace kv::app {

awaitable<void> cmd_webrtc(rt::Executors, std::string, std::string, std::string) {
  throw Error("webrtc: the WebRTC helper is not available in this build");
  co_return;
}

}  // namespace kv::app
